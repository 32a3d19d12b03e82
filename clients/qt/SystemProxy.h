#pragma once
// Whether the system's proxy settings send connections to the gateway through an HTTP proxy.
#include <optional>
#include <string>

struct FoundProxy {
    std::string host; // at most 1023 characters
    std::string port; // decimal
    bool operator==(const FoundProxy &) const = default;
};

// Asks Qt's system proxy query (libproxy: desktop settings, environment, PAC scripts) for
// "https://HOST:PORT" and takes the first HTTP proxy of its answer. None when the answer is no
// proxy or a direct connection, when that proxy lacks a host or port, or when host and port do
// not make a valid address. Main thread; a PAC script is fetched and run before it returns.
std::optional<FoundProxy> detectSystemProxy(const std::string &host, int port);
