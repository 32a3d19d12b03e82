#include "clients/core/files/ica_file.h"

#include "clients/core/files/file_text.h"
#include "clients/core/files/private_file.h"
#include "clients/core/launch/service_parm.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

namespace {

class IniWriter {
public:
    void line(std::string_view text) { m_out.append(text).append("\r\n"); }
    // start, a value from outside named by field, end. A value that is not one line of text would
    // start lines of its own choosing (another Address=, say): it refuses the whole file.
    void line(std::string_view start, const char *field, std::string_view value, std::string_view end = {}) {
        if (!isSingleLineText(value))
            refuse(field);
        m_out.append(start).append(value).append(end).append("\r\n");
    }
    void refuse(const char *field) {
        if (m_refused.empty())
            m_refused = field;
    }
    // The contents, or "" with the first field refused.
    std::string take(std::string *refusedField) {
        if (refusedField)
            *refusedField = m_refused;
        return m_refused.empty() ? std::move(m_out) : std::string();
    }

private:
    std::string m_out;
    std::string m_refused;
};

// The name is a key of [ApplicationServers] and a section's name: it must not be able to end
// either, nor name one of the file's other sections (a second [WFClient] would override the first).
bool isSectionName(std::string_view name) {
    auto sameLetters = [name](std::string_view other) {
        return name.size() == other.size() && std::equal(name.begin(), name.end(), other.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    };
    return !name.empty() && isSingleLineText(name) && name.find_first_of("[]=") == std::string_view::npos &&
           !sameLetters("WFClient") && !sameLetters("ApplicationServers");
}

struct Credential {
    std::string value;
    const char *field; // where it came from: the client's start data or the service parameter
};

// The item's value: the client's when there is one (an empty text is none) and the service does not force its own,
// else the service parameter's, else none.
std::optional<Credential> credential(const sshhandler_service *service, const char *clientValue,
                                     const char *clientField, const char *forcingParameter,
                                     const char *serviceParameter) {
    if (clientValue && *clientValue && !serviceHas(service, forcingParameter))
        return Credential{clientValue, clientField};
    if (auto value = serviceParm(service, serviceParameter))
        return Credential{std::move(*value), serviceParameter};
    return std::nullopt;
}

// A parameter's value, or the default when it is absent.
std::string parameterOr(const sshhandler_service *service, const char *parameter, const char *fallback) {
    return serviceParm(service, parameter).value_or(fallback);
}

} // namespace

IcaClientCredentials ica_running_client_credentials() {
    const sshhandler_start_data_struct *start = sshhandler_start_data.load();
    if (!start)
        return {};
    return {start->user, start->password, start->domain};
}

std::string ica_file_contents(const sshhandler_service *service, const IcaClientCredentials &clientCredentials,
                              std::string *refusedField) {
    if (refusedField)
        refusedField->clear();
    auto program = serviceParm(service, "ica_program");
    if (!program)
        return {};
    const std::string port = std::to_string(service->real_local_port.load());
    const std::string name = service->name ? service->name : "";

    IniWriter w;
    if (!isSectionName(name))
        w.refuse("name");
    w.line("[WFClient]");
    w.line("Version=2");
    w.line("RemoveICAFile=On");
    w.line("TcpBrowserAddress=127.0.0.1:" + port);
    w.line("");
    w.line("[ApplicationServers]");
    w.line("", "name", name, "=");
    w.line("");
    w.line("[", "name", name, "]");
    w.line("TransportDriver=TCP/IP");
    w.line("WinStationDriver=ICA 3.0");
    w.line("UseAlternateAddress=0");
    w.line("ProxyBypassList=127.0.0.1");
    w.line("ProxyType=None");
    w.line("Address=127.0.0.1:" + port);
    w.line("InitialProgram=", "ica_program", *program);
    if (auto workdir = serviceParm(service, "ica_workdir"))
        w.line("WorkDirectory=", "ica_workdir", *workdir);
    w.line("KeyboardTimer=", "ica_keybo_timer", parameterOr(service, "ica_keybo_timer", "100"));
    w.line("MouseTimer=", "ica_mouse_timer", parameterOr(service, "ica_mouse_timer", "100"));
    w.line("DesiredColor=", "ica_depth", parameterOr(service, "ica_depth", "8"));

    if (serviceHas(service, "ica_windowed")) {
        auto width = serviceParm(service, "ica_width");
        auto height = serviceParm(service, "ica_height");
        if (auto percentage = serviceParm(service, "ica_percentage")) {
            w.line("ScreenPercent=", "ica_percentage", *percentage);
        } else if (width && height) {
            w.line("DesiredHRES=", "ica_width", *width);
            w.line("DesiredVRES=", "ica_height", *height);
        }
    } else if (serviceHas(service, "ica_seamless")) {
        w.line("UseDefaultWinSize=On");
        w.line("TWIMode=On");
    } else {
        w.line("DesiredHRES=4294967295");
        w.line("DesiredVRES=4294967295");
    }

    IcaClientCredentials client = clientCredentials;
    if (serviceHas(service, "ica_ignore_client_authdata"))
        client = {};
    auto user = credential(service, client.user, "user", "ica_force_server_user", "ica_user");
    auto password = credential(service, client.password, "password", "ica_force_server_pass", "ica_pass");
    auto domain = credential(service, client.domain, "domain", "ica_force_server_domain", "ica_domain");
    if (user)
        w.line("Username=", user->field, user->value);
    if (domain)
        w.line("Domain=", domain->field, domain->value);
    if (password) {
        w.line("ClearPassword=", password->field, password->value);
        w.line("AutologonAllowed=ON");
    }
    if (auto level = serviceParm(service, "ica_EncryptionLevelSession"))
        w.line("EncryptionLevelSession=", "ica_EncryptionLevelSession", *level);
    return w.take(refusedField);
}

int ica_write_file(const std::string &path, const sshhandler_service *service, std::string *refusedField) {
    std::string refused;
    std::string contents = ica_file_contents(service, ica_running_client_credentials(), &refused);
    if (refusedField)
        *refusedField = refused;
    if (!refused.empty())
        return -1;
    if (contents.empty())
        return 0;
    return writePrivateFile(path, contents);
}
