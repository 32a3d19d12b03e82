#pragma once
// The launchers of the local client programs, chosen by the service's exact type: they point the
// client at 127.0.0.1 (or localhost) and the service's local port and return at once, without
// waiting for the client. Main thread only (they may show an alert).
//
// Which client: a program the administrator ships in the resource folder first, then the clients
// the user has, in the order of client_choice.h (clients.conf may change it). Files for the
// user's clients go to the private runtime folder and are removed once read (launch_files.h).
#include "common/sshhandler.h"

// Starts the client of the service's type; a type without a launcher starts nothing. Every
// launch that reaches no client or browser says why in an alert (no client installed, a program
// that could not be started, a file that could not be written). True when a client was started
// (or the address handed over).
bool launchService(const sshhandler_service *service);
