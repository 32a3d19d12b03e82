#pragma once
// Addresses that the VNC and web launchers open, pointing at the service's local port.
#include "common/sshhandler.h"

#include <string>

// "vnc://" USERINFO "@127.0.0.1:" PORT, where USERINFO is "vnc_pass" when it holds a colon
// (user:password) and ":" followed by it otherwise. Characters that would end the user
// information early ("@", "/", "?", "#", ...) are percent-encoded, so a password can never move
// the address to another host. Without "vnc_pass": "vnc://127.0.0.1:" PORT.
std::string vncAddress(const sshhandler_service *service);

// "url" (or "/" when absent) unchanged when it begins with "http"; otherwise
// SCHEME "://localhost:" PORT followed by it, SCHEME "https" for type "https" and "http" else.
std::string webAddress(const sshhandler_service *service);
