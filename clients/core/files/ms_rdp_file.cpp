#include "clients/core/files/ms_rdp_file.h"

#include "clients/core/files/file_text.h"
#include "clients/core/launch/service_parm.h"

#include <algorithm>
#include <string_view>

namespace {

class MsRdpWriter {
public:
    explicit MsRdpWriter(const sshhandler_service *service) : m_service(service) {}

    void entry(std::string_view key, char type, std::string_view value) {
        m_out.append(key).push_back(':');
        m_out.push_back(type);
        m_out.push_back(':');
        m_out.append(value).append("\r\n");
    }
    void flag(std::string_view key, bool on) { entry(key, 'i', on ? "1" : "0"); }
    void textFrom(std::string_view key, const char *parameter) {
        if (auto value = serviceParm(m_service, parameter)) {
            if (!isSingleLineText(*value) && m_refused.empty())
                m_refused = parameter;
            entry(key, 's', *value);
        }
    }
    // An integer entry carries digits only; any other text is left out rather than misread.
    void numberFrom(std::string_view key, const char *parameter) {
        auto value = serviceParm(m_service, parameter);
        if (value && !value->empty() &&
            std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; }))
            entry(key, 'i', *value);
    }
    bool has(const char *parameter) const { return serviceHas(m_service, parameter); }
    // The contents, or "" with the first parameter whose value no reader could take as one line.
    std::string take(std::string *refusedField) {
        if (refusedField)
            *refusedField = m_refused;
        return m_refused.empty() ? std::move(m_out) : std::string();
    }

private:
    const sshhandler_service *m_service;
    std::string m_out;
    std::string m_refused;
};

} // namespace

std::string msRdpFileContents(const sshhandler_service *service, const MsRdpFileOptions &options,
                              std::string *refusedField) {
    MsRdpWriter out(service);
    out.entry("full address", 's', "127.0.0.1:" + std::to_string(service->real_local_port.load()));
    out.textFrom("username", "rdp_user");
    if (options.domainLine)
        out.textFrom("domain", "rdp_domain");
    if (options.passwordLine)
        out.textFrom("password", "rdp_pass");
    const bool windowed = out.has("rdp_windowed");
    out.entry("screen mode id", 'i', windowed ? "1" : "2");
    if (windowed) {
        out.numberFrom("desktopwidth", "rdp_width");
        out.numberFrom("desktopheight", "rdp_height");
    }
    out.numberFrom("session bpp", "rdp_depth");
    // 0 plays the remote sound here, 2 leaves it off.
    out.entry("audiomode", 'i', out.has("rdp_share_audio") ? "0" : "2");
    out.flag("redirectprinters", out.has("rdp_share_printer"));
    if (out.has("rdp_share_files"))
        out.entry("drivestoredirect", 's', "*");
    out.flag("displayconnectionbar", out.has("rdp_show_connbar"));
    out.flag("disable themes", out.has("rdp_disable_theme"));
    out.flag("disable wallpaper", out.has("rdp_disable_wallpaper"));
    out.flag("disable full window drag", true);
    out.flag("disable menu anims", false);
    out.flag("allow font smoothing", true);
    out.flag("autoreconnection enabled", false);
    // The property list's AuthenticateLevel 0: connect without asking about the server's
    // certificate (the client has no terminal to ask on).
    out.entry("authentication level", 'i', "0");
    out.textFrom("shell working directory", "rdp_workdir");
    return out.take(refusedField);
}
