#pragma once
// The system proxy as a tool without a desktop session sees it: the https_proxy (or HTTPS_PROXY)
// environment variable, with no_proxy (NO_PROXY) excluding hosts. The desktop client asks Qt
// (libproxy: desktop settings, the same variables, PAC scripts); on a server or in a terminal the
// environment is what both see. Only an http:// proxy (or a bare host:port) counts: the client
// speaks plain HTTP CONNECT to its proxy.
#include <functional>
#include <optional>
#include <string>

namespace resconf_tool {

struct DetectedProxy {
    std::string host;
    std::string port;
    std::string source; // "https_proxy=http://proxy:3128" as read, for the report
};

using Environment = std::function<const char *(const char *name)>;

// The proxy for connections to the gateway host, or none (also for a value that names no usable
// proxy, which is then explained in *ignored when given).
std::optional<DetectedProxy> detectSystemProxy(const std::string &gatewayHost, const Environment &env,
                                               std::string *ignored = nullptr);

} // namespace resconf_tool
