#pragma once
// The launchers of the local client programs, chosen by the service's exact type: they point the
// client at 127.0.0.1 (or localhost) and the service's local port and return at once, without
// waiting for the client. Main thread only (they may show an alert).
#include "common/sshhandler.h"

// Starts the client of the service's type; a type without a launcher starts nothing. Problems
// the user can act on (a shipped client program that is missing, a program that could not be
// started) are shown in an alert. True when a client was started (or the address handed over).
bool launchService(const sshhandler_service *service);
