/*
 * Finds the proxy that the environment names for the gateway and checks that the client could use
 * it. The variable is looked up first, then no_proxy may rule it out, and only then is the value
 * taken apart into host and port. The environment comes in as a function, so the caller decides
 * where values come from. Values quoted in a message or in source go through withoutCredentials().
 */
#include "tools/resconf-tool/system_proxy.h"

#include "tools/resconf-tool/printable.h"
#include "tools/resconf-tool/values.h"

#include <algorithm>
#include <cctype>

namespace resconf_tool {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The lower-case name first, as curl and libproxy read them.
std::optional<std::pair<std::string, std::string>> firstSet(const Environment &env, const char *lowerName,
                                                            const char *upperName) {
    // A variable set to nothing counts as not set, so an empty https_proxy lets HTTPS_PROXY
    // through. The name comes back too, for the messages.
    for (const char *name : {lowerName, upperName})
        if (const char *value = env(name); value && *value)
            return std::make_pair(std::string(name), std::string(value));
    return std::nullopt;
}

// no_proxy: comma-separated names; "*" matches every host, "example.com" and ".example.com"
// match that name and every name below it.
bool excluded(const std::string &host, const std::string &noProxy) {
    const std::string h = lower(host);
    size_t start = 0;
    // start equals the size after a trailing comma; substr() then gives an empty entry, which
    // matches nothing below.
    while (start <= noProxy.size()) {
        size_t comma = noProxy.find(',', start);
        std::string entry = noProxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        entry.erase(std::remove_if(entry.begin(), entry.end(), [](unsigned char c) { return std::isspace(c); }),
                    entry.end());
        entry = lower(entry);
        if (entry.starts_with("."))
            entry.erase(0, 1);
        // The added dot keeps to whole labels: "example.com" matches gw.example.com but not
        // badexample.com.
        if (entry == "*" || (!entry.empty() && (h == entry || h.ends_with("." + entry))))
            return true;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return false;
}

// The variable's value as it may be printed: user and password of a proxy URL masked.
std::string withoutCredentials(const std::string &value) {
    size_t hostStart = value.find("://");
    hostStart = hostStart == std::string::npos ? 0 : hostStart + 3;
    size_t hostEnd = value.find('/', hostStart);
    // Searching back from the first slash finds the last @ before the path: u:p@proxy:3128/x gives
    // ***@proxy:3128/x.
    size_t at = value.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at == std::string::npos || at < hostStart)
        return printable(value);
    return printable(value.substr(0, hostStart) + "***@" + value.substr(at + 1));
}

} // namespace

// ignored may be null. It is written only if a proxy variable was set but not used, and left alone
// when none is set or a proxy is returned.
std::optional<DetectedProxy> detectSystemProxy(const std::string &gatewayHost, const Environment &env,
                                               std::string *ignored) {
    auto setting = firstSet(env, "https_proxy", "HTTPS_PROXY");
    if (!setting)
        return std::nullopt;
    const auto &[name, value] = *setting;
    if (auto noProxy = firstSet(env, "no_proxy", "NO_PROXY"); noProxy && excluded(gatewayHost, noProxy->second)) {
        if (ignored)
            *ignored = name + " is set, but " + noProxy->first + " excludes " + gatewayHost;
        return std::nullopt;
    }
    auto refuse = [&](const std::string &why) -> std::optional<DetectedProxy> {
        if (ignored)
            *ignored = name + "=" + withoutCredentials(value) + " ignored: " + why;
        return std::nullopt;
    };
    std::string rest = value;
    if (auto scheme = rest.find("://"); scheme != std::string::npos) {
        if (lower(rest.substr(0, scheme)) != "http")
            return refuse("the client speaks plain HTTP to its proxy (http://HOST:PORT)");
        rest.erase(0, scheme + 3);
    }
    // With the scheme gone, u:p@proxy:3128/x becomes u:p@proxy:3128 here, proxy:3128 after the
    // next step, and then host proxy and port 3128.
    rest = rest.substr(0, rest.find('/'));
    // Credentials in the variable are not taken over: a detected proxy carries none in the client either.
    if (auto at = rest.rfind('@'); at != std::string::npos)
        rest.erase(0, at + 1);
    auto colon = rest.rfind(':');
    if (colon == std::string::npos)
        return refuse("no port (write http://HOST:PORT)");
    DetectedProxy proxy{rest.substr(0, colon), rest.substr(colon + 1), name + "=" + withoutCredentials(value)};
    if (auto why = checkHost(proxy.host))
        return refuse("its host " + *why);
    if (auto why = checkPort(proxy.port))
        return refuse("its port " + *why);
    return proxy;
}

} // namespace resconf_tool
