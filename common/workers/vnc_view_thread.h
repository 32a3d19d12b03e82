#pragma once
// The RFB client of the application's own viewer for a relayed VNC service: a thread that speaks
// RFB over a connection to the service's local port (which the management loop relays like any
// local client's) and hands its rectangles over as a VNC worker does. sshhandler_vnc_view_start
// (common/sshhandler.h) starts it.
#include "common/sshhandler.h"

// Viewer threads running now (tests wait for them to end).
int sshhandler_vnc_view_running();
