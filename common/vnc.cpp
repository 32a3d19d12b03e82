// Placeholder until the RFB worker lands: ends at once.
#include "common/vnc.h"

void *sshhandler_vnc_thread(void *) { return nullptr; }
