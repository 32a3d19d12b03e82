#pragma once
// sshhandler_net: the gateway socket, made directly or through an HTTP proxy (CONNECT with Basic
// credentials) within the start data's time limits, and the waits on a socket every loop uses.
#include "common/connection.h"
#include "common/socket_wait.h"
