#include "clients/core/launch/launch_address.h"

#include "clients/core/launch/service_parm.h"

#include <cstring>

namespace {

// RFC 3986 userinfo = *( unreserved / pct-encoded / sub-delims / ":" ); everything else is
// written as %XX, "%" included, so that the text means exactly what the gateway sent.
std::string userinfoEncoded(const std::string &text) {
    static const char *const allowed = "-._~!$&'()*+,;=:";
    static const char *const hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || (c != '\0' && std::strchr(allowed, c))) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        }
    }
    return out;
}

} // namespace

std::string vncAddress(const sshhandler_service *service) {
    const std::string hostPort = "127.0.0.1:" + std::to_string(service->real_local_port.load());
    auto password = serviceParm(service, "vnc_pass");
    if (!password)
        return vncAddressWithoutPassword(service);
    std::string userinfo = password->find(':') != std::string::npos ? *password : ":" + *password;
    return "vnc://" + userinfoEncoded(userinfo) + "@" + hostPort;
}

std::optional<VncCredentials> vncCredentials(const sshhandler_service *service) {
    auto value = serviceParm(service, "vnc_pass");
    if (!value)
        return std::nullopt;
    const size_t colon = value->find(':');
    if (colon == std::string::npos)
        return VncCredentials{"", *value};
    return VncCredentials{value->substr(0, colon), value->substr(colon + 1)};
}

std::string vncViewerTarget(const sshhandler_service *service) {
    return "127.0.0.1::" + std::to_string(service->real_local_port.load());
}

std::string vncAddressWithoutPassword(const sshhandler_service *service) {
    return "vnc://127.0.0.1:" + std::to_string(service->real_local_port.load());
}

std::string webAddress(const sshhandler_service *service) {
    std::string url = serviceParm(service, "url").value_or("/");
    if (url.starts_with("http"))
        return url;
    const bool https = service->type && std::strcmp(service->type, "https") == 0;
    return std::string(https ? "https" : "http") + "://localhost:" + std::to_string(service->real_local_port.load()) +
           url;
}
