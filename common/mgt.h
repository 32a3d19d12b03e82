#pragma once
// sshhandler_mgt: the management thread (start sequence, teardown), its line protocol with the
// gateway and its loop (accepts, binds, commands, multiplexed relay), and sshhandler_create.
#include "common/mgt_loop.h"
#include "common/mgt_protocol.h"
