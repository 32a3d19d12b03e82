#include "clients/core/launch/client_choice.h"

#include "clients/core/files/trusted_path.h"
#include "clients/core/user/user_dirs.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct KindName {
    ClientKind kind;
    const char *name;
};

constexpr std::array<KindName, 9> KIND_NAMES = {{
    {ClientKind::Shipped, "shipped"},
    {ClientKind::FreeRdp, "freerdp"},
    {ClientKind::Remmina, "remmina"},
    {ClientKind::Citrix, "citrix"},
    {ClientKind::IcaHandler, "handler"},
    {ClientKind::TigerVnc, "tigervnc"},
    {ClientKind::TightVnc, "tightvnc"},
    {ClientKind::VncHandler, "handler"},
    {ClientKind::Builtin, "builtin"},
}};

std::vector<ClientKind> defaultOrder(Launcher launcher) {
    switch (launcher) {
    case Launcher::Rdp:
        return {ClientKind::Shipped, ClientKind::FreeRdp, ClientKind::Remmina};
    case Launcher::Ica:
        return {ClientKind::Shipped, ClientKind::Citrix, ClientKind::IcaHandler};
    case Launcher::Vnc:
        return {ClientKind::Shipped, ClientKind::TigerVnc, ClientKind::TightVnc, ClientKind::VncHandler};
    case Launcher::Web:
    case Launcher::None:
        break;
    }
    return {};
}

const char *typeFolder(Launcher launcher) {
    switch (launcher) {
    case Launcher::Rdp:
        return "rdp";
    case Launcher::Ica:
        return "ica";
    case Launcher::Vnc:
        return "vnc";
    case Launcher::Web:
    case Launcher::None:
        break;
    }
    return "";
}

std::string trimmed(std::string_view text) {
    const char *blanks = " \t\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

std::optional<ClientKind> kindNamed(Launcher launcher, const std::string &name) {
    std::vector<ClientKind> kinds = defaultOrder(launcher);
    if (launcher == Launcher::Vnc)
        kinds.push_back(ClientKind::Builtin);
    for (ClientKind kind : kinds)
        if (name == clientKindName(kind))
            return kind;
    return std::nullopt;
}

// "freerdp remmina" or "freerdp, remmina": the names of the type's kinds, in order.
std::vector<ClientKind> orderFrom(Launcher launcher, const std::string &key, const std::string &value,
                                  std::vector<std::string> &problems) {
    std::vector<ClientKind> order;
    std::string names = value;
    for (char &c : names)
        if (c == ',')
            c = ' ';
    std::istringstream words(names);
    for (std::string name; words >> name;) {
        if (auto kind = kindNamed(launcher, name))
            order.push_back(*kind);
        else
            problems.push_back("unknown " + key + " client \"" + name + "\"");
    }
    return order;
}

bool isExecutableFile(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

const char *clientKindName(ClientKind kind) {
    for (const KindName &entry : KIND_NAMES)
        if (entry.kind == kind)
            return entry.name;
    return "";
}

ClientSettings parseClientSettings(std::string_view text) {
    ClientSettings settings;
    std::istringstream lines{std::string(text)};
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        std::string content = trimmed(line);
        if (content.empty() || content[0] == '#')
            continue;
        const size_t equals = content.find('=');
        const std::string where = "line " + std::to_string(number) + ": ";
        if (equals == std::string::npos) {
            settings.problems.push_back(where + "no \"=\"");
            continue;
        }
        const std::string key = trimmed(std::string_view(content).substr(0, equals));
        const std::string value = trimmed(std::string_view(content).substr(equals + 1));
        const Launcher launcher = key == "rdp"   ? Launcher::Rdp
                                  : key == "ica" ? Launcher::Ica
                                  : key == "vnc" ? Launcher::Vnc
                                                 : Launcher::None;
        if (launcher != Launcher::None) {
            std::vector<std::string> problems;
            std::vector<ClientKind> order = orderFrom(launcher, key, value, problems);
            for (const std::string &problem : problems)
                settings.problems.push_back(where + problem);
            if (!order.empty())
                settings.order[launcher] = order;
        } else if (key == "vnc_handler_password" && (value == "yes" || value == "no")) {
            settings.vncHandlerGetsPassword = value == "yes";
        } else if (key == "shared_bundle" && (value == "yes" || value == "no")) {
            settings.sharedBundle = value == "yes";
        } else {
            settings.problems.push_back(where + "unknown setting \"" + key + "\"");
        }
    }
    return settings;
}

std::string clientSettingsPath() {
    return user_dirs::configFileToRead("clients.conf");
}

ClientSettings loadClientSettings() {
    const std::string path = clientSettingsPath();
    if (path.empty())
        return {};
    // Another user's file could choose the clients, or ask for passwords on command lines.
    if (std::string problem = trusted_path::userFileProblem(path); !problem.empty()) {
        ClientSettings defaults;
        defaults.problems.push_back("the file is not read: " + problem);
        return defaults;
    }
    std::ifstream in(path);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parseClientSettings(text.str());
}

std::vector<ClientKind> clientOrder(Launcher launcher, const ClientSettings &settings) {
    if (auto chosen = settings.order.find(launcher); chosen != settings.order.end())
        return chosen->second;
    return defaultOrder(launcher);
}

std::vector<ClientCandidate> clientCandidates(Launcher launcher, ClientKind kind, const std::string &resourceDir) {
    switch (kind) {
    case ClientKind::Shipped: {
        std::vector<ClientCandidate> shipped{{kind, resourceDir + "/clients/" + typeFolder(launcher), ""}};
        if (launcher == Launcher::Rdp)
            shipped.push_back({kind, clientProgramPath(resourceDir, RDP_CLIENT), ""});
        if (launcher == Launcher::Ica)
            shipped.push_back({kind, clientProgramPath(resourceDir, ICA_CLIENT), ""});
        return shipped;
    }
    case ClientKind::FreeRdp:
        return {{kind, "xfreerdp3", ""}, {kind, "sdl-freerdp3", ""}, {kind, "xfreerdp", ""}};
    case ClientKind::Remmina:
        return {{kind, "remmina", ""}};
    case ClientKind::Citrix:
        return {{kind, "wfica", ""}, {kind, "/opt/Citrix/ICAClient/wfica", ""}};
    case ClientKind::IcaHandler:
        return {{kind, "", "application/x-ica"}};
    case ClientKind::TigerVnc:
        return {{kind, "xtigervncviewer", ""}};
    case ClientKind::TightVnc:
        return {{kind, "xtightvncviewer", ""}};
    case ClientKind::VncHandler:
        return {{kind, "", "x-scheme-handler/vnc"}};
    case ClientKind::Builtin:
        break; // nothing to look for
    }
    return {};
}

std::optional<FoundClient> findClient(Launcher launcher, const std::vector<ClientKind> &order,
                                      const std::string &resourceDir, const ClientProbe &probe,
                                      std::vector<std::string> *passedOver) {
    for (ClientKind kind : order) {
        if (kind == ClientKind::Builtin)
            return FoundClient{kind, ""};
        for (const ClientCandidate &candidate : clientCandidates(launcher, kind, resourceDir)) {
            std::string found = candidate.mimeType.empty() ? probe.findProgram(candidate.program)
                                                           : probe.defaultHandler(candidate.mimeType);
            if (!found.empty() && kind == ClientKind::Shipped && probe.shippedProblem) {
                if (std::string problem = probe.shippedProblem(found); !problem.empty()) {
                    if (passedOver)
                        passedOver->push_back(problem);
                    continue;
                }
            }
            if (!found.empty())
                return FoundClient{kind, found};
        }
    }
    return std::nullopt;
}

std::string lookedForText(Launcher launcher, const std::vector<ClientKind> &order, const std::string &resourceDir) {
    std::string text;
    for (ClientKind kind : order) {
        for (const ClientCandidate &candidate : clientCandidates(launcher, kind, resourceDir)) {
            // The other platform's application folder is looked into as well, but its name
            // means nothing to a user here.
            if (candidate.program.find(".app/Contents/") != std::string::npos)
                continue;
            if (!text.empty())
                text += ", ";
            text += candidate.mimeType.empty() ? candidate.program : "a handler of " + candidate.mimeType;
        }
    }
    return text;
}

std::string installHint(Launcher launcher) {
    switch (launcher) {
    case Launcher::Rdp:
        return "Install FreeRDP (package freerdp2-x11) or Remmina (package remmina-plugin-rdp).";
    case Launcher::Vnc:
        return "Install the TigerVNC viewer (package tigervnc-viewer) or Remmina (package remmina-plugin-vnc).";
    case Launcher::Ica:
        return "Install the Citrix Workspace app.";
    case Launcher::Web:
        return "Install a web browser (for example the package firefox-esr).";
    case Launcher::None:
        break;
    }
    return {};
}

std::string findExecutable(const std::string &program) {
    if (program.empty())
        return {};
    if (program.find('/') != std::string::npos)
        return isExecutableFile(program) ? program : std::string();
    const char *path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (folder.empty() || folder[0] != '/') // a relative PATH entry would depend on the working folder
            continue;
        const std::string candidate = folder + "/" + program;
        if (isExecutableFile(candidate))
            return candidate;
    }
    return {};
}
