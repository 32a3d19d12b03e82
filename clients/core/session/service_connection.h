#pragma once
// A connection of the client's own to a service's local port: the VNC view and the CLI's
// snapshot start a pre-authenticated VNC worker this way.
#include "common/util/unique_fd.h"

#include <cstdint>

// Connects to 127.0.0.1:port; ownPort gets the port of our own end, by which the backend names
// the worker that the connection starts (sshhandler_vnc_worker_ref::client_port). None on failure.
UniqueFd connect_service_port(uint16_t port, uint16_t *ownPort);
