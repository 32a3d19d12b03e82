/*
 * Builds the ICA file for a service in memory and writes it out as a private file.
 * ica_write_file() fetches the running backend's credentials, passes them to ica_file_contents()
 * and stores the result. The contents are assembled line by line through IniWriter, with service
 * parameters filling in values and credential() choosing between the client's and the service's
 * login data. An empty result means there is no program to start, and then nothing is written.
 */
#include "clients/core/ica_file.h"

#include "clients/core/private_file.h"
#include "clients/core/service_parm.h"

#include <initializer_list>
#include <optional>
#include <string_view>

namespace {

class IniWriter {
public:
    // Names and values come from the gateway: a line break inside one would start a line of its
    // own choosing (another Address=, say), so CR and LF are left out of them.
    void line(std::string_view start, std::string_view value = {}, std::string_view end = {}) {
        // The filter covers all three parts, names as well as values: "a\r\nb" comes out as "ab".
        // The line's own CR LF is added afterwards, so each call yields exactly one line.
        for (std::string_view part : {start, value, end})
            for (char c : part)
                if (c != '\r' && c != '\n')
                    m_out.push_back(c);
        m_out.append("\r\n");
    }
    // Moves the text out, so this is the last call on a writer.
    std::string take() { return std::move(m_out); }

private:
    std::string m_out;
};

// The item's value: the client's when there is one (an empty text is none) and the service does not force its own,
// else the service parameter's, else none.
std::optional<std::string> credential(const sshhandler_service *service, const char *clientValue,
                                      const char *forcingParameter, const char *serviceParameter) {
    // A forcing parameter shuts out the client's value even when the service has none of its own:
    // with ica_force_server_user set and no ica_user, the file gets no Username line.
    if (clientValue && *clientValue && !serviceHas(service, forcingParameter))
        return std::string(clientValue);
    return serviceParm(service, serviceParameter);
}

} // namespace

IcaClientCredentials ica_running_client_credentials() {
    // Loaded once, so the null test and the reads below use the same pointer. The result only
    // borrows the texts of the start data and must not outlive them.
    const sshhandler_start_data_struct *start = sshhandler_start_data.load();
    if (!start)
        return {};
    return {start->user, start->password, start->domain};
}

std::string ica_file_contents(const sshhandler_service *service, const IcaClientCredentials &clientCredentials) {
    auto program = serviceParm(service, "ica_program");
    if (!program)
        return {};
    const std::string port = std::to_string(service->real_local_port.load());
    const std::string name = service->name ? service->name : "";

    IniWriter w;
    w.line("[WFClient]");
    w.line("Version=2");
    w.line("RemoveICAFile=On");
    w.line("TcpBrowserAddress=127.0.0.1:", port);
    w.line("");
    w.line("[ApplicationServers]");
    w.line(name, "=");
    w.line("");
    // The section name has to equal the entry written under [ApplicationServers], since that is
    // how the two are tied together; both come from the same name and pass the same filter.
    w.line("[", name, "]");
    w.line("TransportDriver=TCP/IP");
    w.line("WinStationDriver=ICA 3.0");
    w.line("UseAlternateAddress=0");
    w.line("ProxyBypassList=127.0.0.1");
    w.line("ProxyType=None");
    w.line("Address=127.0.0.1:", port);
    w.line("InitialProgram=", *program);
    if (auto workdir = serviceParm(service, "ica_workdir"))
        w.line("WorkDirectory=", *workdir);
    w.line("KeyboardTimer=", serviceParm(service, "ica_keybo_timer").value_or("100"));
    w.line("MouseTimer=", serviceParm(service, "ica_mouse_timer").value_or("100"));
    w.line("DesiredColor=", serviceParm(service, "ica_depth").value_or("8"));

    // ica_windowed wins when ica_seamless is set as well. Within it a percentage beats a fixed
    // size, and a width without a height, or the reverse, writes no size line at all.
    if (serviceHas(service, "ica_windowed")) {
        auto width = serviceParm(service, "ica_width");
        auto height = serviceParm(service, "ica_height");
        if (auto percentage = serviceParm(service, "ica_percentage")) {
            w.line("ScreenPercent=", *percentage);
        } else if (width && height) {
            w.line("DesiredHRES=", *width);
            w.line("DesiredVRES=", *height);
        }
    } else if (serviceHas(service, "ica_seamless")) {
        w.line("UseDefaultWinSize=On");
        w.line("TWIMode=On");
    } else {
        w.line("DesiredHRES=4294967295");
        w.line("DesiredVRES=4294967295");
    }

    // Works on a copy that can be cleared as a whole; the service's own user, password and domain
    // still apply after that.
    IcaClientCredentials client = clientCredentials;
    if (serviceHas(service, "ica_ignore_client_authdata"))
        client = {};
    auto user = credential(service, client.user, "ica_force_server_user", "ica_user");
    auto password = credential(service, client.password, "ica_force_server_pass", "ica_pass");
    auto domain = credential(service, client.domain, "ica_force_server_domain", "ica_domain");
    if (user)
        w.line("Username=", *user);
    if (domain)
        w.line("Domain=", *domain);
    // Automatic logon is switched on only together with a password, whichever side it came from.
    if (password) {
        w.line("ClearPassword=", *password);
        w.line("AutologonAllowed=ON");
    }
    if (auto level = serviceParm(service, "ica_EncryptionLevelSession"))
        w.line("EncryptionLevelSession=", *level);
    return w.take();
}

int ica_write_file(const std::string &path, const sshhandler_service *service) {
    std::string contents = ica_file_contents(service, ica_running_client_credentials());
    // Having nothing to write counts as success, so a result of 0 does not prove that the file
    // exists.
    if (contents.empty())
        return 0;
    return writePrivateFile(path, contents);
}
