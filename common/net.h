#pragma once
// sshhandler_net: the gateway socket, made directly or through an HTTP proxy (CONNECT with Basic
// credentials) within the start data's time limits, the waits on a socket every loop uses, and
// the owner of a local connection's other end.
#include "common/connection.h"
#include "common/peer_owner.h"
#include "common/socket_wait.h"
