#pragma once
// sshhandler_rfb: RFB (VNC) pre-authentication on a tunnel's channel: the handshake up to the
// first frame, the DES challenge response, and the messages that hand its results to the user
// interface.
#include "common/vnc_auth.h"
#include "common/vnc_rfb.h"
