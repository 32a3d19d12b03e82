#include "clients/core/files/rdp_file.h"

#include "clients/core/files/file_text.h"
#include "clients/core/files/private_file.h"
#include "clients/core/launch/service_parm.h"

#include <array>
#include <string_view>

namespace {

struct KeyMapping {
    std::string_view name;
    int code;
    int modifier;
    bool on;
};

constexpr std::array<KeyMapping, 13> KEY_MAPPINGS = {{
    {"UI_ALPHANUMERIC_KEY", 102, 0, true},
    {"UI_ALT_KEY", -1, 2048, true},
    {"UI_CONTEXT_MENU_KEY", 120, 2048, true},
    {"UI_CONVERSION_KEY", -1, 0, false},
    {"UI_HALF_FULL_WIDTH_KEY", 49, 256, true},
    {"UI_HIRAGANA_KEY", 104, 0, true},
    {"UI_NON_CONVERSION_KEY", -1, 0, false},
    {"UI_NUM_LOCK_KEY", 71, 0, true},
    {"UI_PAUSE_BREAK_KEY", 99, 2048, true},
    {"UI_PRINT_SCREEN_KEY", 118, 2048, true},
    {"UI_SCROLL_LOCK_KEY", 107, 0, true},
    {"UI_SECONDARY_MOUSE_BUTTON", 256, 4608, true},
    {"UI_WINDOWS_START_KEY", 122, 2048, true},
}};

class PlistWriter {
public:
    explicit PlistWriter(const sshhandler_service *service) : m_service(service) {}

    void line(std::string_view text) {
        m_out.append(text);
        m_out.push_back('\n');
    }
    void key(std::string_view name) { element("key", name); }
    void boolean(bool value) { line(value ? "<true/>" : "<false/>"); }
    void integer(int value) { element("integer", std::to_string(value)); }

    // key line and "<true/>" or "<false/>", by whether the parameter is present
    void flag(std::string_view name, const char *parameter, bool whenPresent) {
        key(name);
        boolean(serviceHas(m_service, parameter) ? whenPresent : !whenPresent);
    }
    // key line and integer 1 or 0, by whether the parameter is present
    void mode(std::string_view name, const char *parameter) {
        key(name);
        integer(serviceHas(m_service, parameter) ? 1 : 0);
    }
    // key line and the parameter's text as an element; nothing when the parameter is absent
    void parameter(std::string_view keyName, const char *tag, const char *parameter) {
        auto value = serviceParm(m_service, parameter);
        if (!value)
            return;
        if (!isSingleLineText(*value) && m_refused.empty())
            m_refused = parameter;
        key(keyName);
        element(tag, escaped(*value));
    }

    // The contents, or "" with the first parameter whose value no reader could take as one line.
    std::string take(std::string *refusedField) {
        if (refusedField)
            *refusedField = m_refused;
        return m_refused.empty() ? std::move(m_out) : std::string();
    }

private:
    void element(std::string_view tag, std::string_view text) {
        m_out.append("<").append(tag).append(">").append(text).append("</").append(tag).append(">\n");
    }

    static std::string escaped(std::string_view text) {
        std::string out;
        out.reserve(text.size());
        for (char c : text) {
            switch (c) {
            case '&':
                out.append("&amp;");
                break;
            case '<':
                out.append("&lt;");
                break;
            case '>':
                out.append("&gt;");
                break;
            default:
                out.push_back(c);
            }
        }
        return out;
    }

    const sshhandler_service *m_service;
    std::string m_out;
    std::string m_refused;
};

} // namespace

std::string rdp_file_contents(const sshhandler_service *service, std::string *refusedField) {
    PlistWriter w(service);
    w.line(R"(<?xml version="1.0" encoding="UTF-8"?>)");
    w.line(R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
    w.line(R"(<plist version="1.0">)");
    w.line("<dict>");

    w.key("AddToKeychain");
    w.boolean(true);
    w.key("AuthenticateLevel");
    w.integer(0);
    w.key("AutoReconnect");
    w.boolean(false);
    w.key("Display");
    w.integer(0);
    w.key("FullWindowDrag");
    w.boolean(false);
    w.key("DontWarnOnChange");
    w.boolean(true);
    w.key("DontWarnOnDriveMount");
    w.boolean(true);
    w.key("DontWarnOnQuit");
    w.boolean(true);
    w.key("FontSmoothing");
    w.boolean(true);
    w.key("MenuAnimations");
    w.boolean(true);
    w.mode("AudioRedirectionMode", "rdp_share_audio");
    w.flag("HideMacDock", "rdp_show_connbar", false);
    w.parameter("ColorDepth", "integer", "rdp_depth");

    w.key("DesktopSize");
    if (serviceHas(service, "rdp_windowed")) {
        w.line("<dict>");
        w.parameter("DesktopWidth", "integer", "rdp_width");
        w.parameter("DesktopHeight", "integer", "rdp_height");
        w.line("</dict>");
    } else {
        w.line("<string>DesktopFullScreen</string>");
    }

    w.flag("Themes", "rdp_disable_theme", false);
    w.flag("Wallpaper", "rdp_disable_wallpaper", false);
    w.mode("DriveRedirectionMode", "rdp_share_files");
    w.parameter("Domain", "string", "rdp_domain");
    w.parameter("UserName", "string", "rdp_user");
    w.parameter("PassWord", "string", "rdp_pass");
    w.parameter("WorkingDirectory", "string", "rdp_workdir");
    w.key("ConnectionString");
    w.line("<string>127.0.0.1:" + std::to_string(service->real_local_port.load()) + "</string>");
    w.flag("PrinterRedirection", "rdp_share_printer", true);

    w.key("KeyMappingTable");
    w.line("<dict>");
    for (const KeyMapping &mapping : KEY_MAPPINGS) {
        w.key(mapping.name);
        w.line("<dict>");
        w.key("MacKeyCode");
        w.integer(mapping.code);
        w.key("MacModifier");
        w.integer(mapping.modifier);
        w.key("On");
        w.boolean(mapping.on);
        w.line("</dict>");
    }
    w.line("</dict>");

    w.line("</dict>");
    w.line("</plist>");
    return w.take(refusedField);
}

int rdp_write_file(const std::string &path, const sshhandler_service *service, std::string *refusedField) {
    std::string refused;
    const std::string contents = rdp_file_contents(service, &refused);
    if (refusedField)
        *refusedField = refused;
    if (!refused.empty())
        return -1;
    return writePrivateFile(path, contents);
}
