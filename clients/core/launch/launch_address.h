#pragma once
// Addresses that the VNC and web launchers open, pointing at the service's local port.
#include "common/sshhandler.h"

#include <optional>
#include <string>

// "vnc://" USERINFO "@127.0.0.1:" PORT, where USERINFO is "vnc_pass" when it holds a colon
// (user:password) and ":" followed by it otherwise. Characters that would end the user
// information early ("@", "/", "?", "#", ...) are percent-encoded, so a password can never move
// the address to another host. Without "vnc_pass": "vnc://127.0.0.1:" PORT.
std::string vncAddress(const sshhandler_service *service);

// "url" (or "/" when absent) unchanged when it begins with "http"; otherwise
// SCHEME "://localhost:" PORT followed by it, SCHEME "https" for type "https" and "http" else.
std::string webAddress(const sshhandler_service *service);

// The VNC credentials of "vnc_pass" as a viewer takes them: user and password split at the first
// colon when there is one, else the whole value as password. None without "vnc_pass".
struct VncCredentials {
    std::string user;
    std::string password;
};
std::optional<VncCredentials> vncCredentials(const sshhandler_service *service);

// The VNC viewers' spelling of the local port: "127.0.0.1::" PORT.
std::string vncViewerTarget(const sshhandler_service *service);

// The address without user information, for programs whose command line every local user can read.
std::string vncAddressWithoutPassword(const sshhandler_service *service);
