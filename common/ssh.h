#pragma once
// sshhandler_ssh: SSH sessions on a gateway socket (handshake, host key pins, keyboard-
// interactive login), whole-buffer channel input and output, the relay between a channel and a
// local socket, transport-fault detection, and the tunnel records with their timers.
#include "common/channel_io.h"
#include "common/channel_relay.h"
#include "common/host_key.h"
#include "common/ssh_session.h"
#include "common/transport_fault.h"
#include "common/tunnels.h"
