#pragma once
// sshhandler_workers: the threads that run separate tunnels on sessions of their own, the plain
// relay and the VNC worker, from their connect phase to their release.
#include "common/tunnel_thread.h"
#include "common/vnc.h"
