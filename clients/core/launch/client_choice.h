#pragma once
// Which client program a launcher starts: the administrator's program in the resource folder
// first, then the clients a Linux user has, in a fixed order that clients.conf (in the user's
// config folder) can change per service type.
#include "clients/core/launch/launch_plan.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class ClientKind {
    Shipped,    // Resources/clients/<type>, then the macOS-named program in the resource folder
    FreeRdp,    // xfreerdp3, sdl-freerdp3, xfreerdp
    Remmina,    // remmina -c FILE
    Citrix,     // the Citrix Workspace app's wfica
    IcaHandler, // the desktop's handler of application/x-ica
    TigerVnc,   // xtigervncviewer
    TightVnc,   // xtightvncviewer
    VncHandler, // the desktop's handler of vnc:// addresses
    Builtin,    // vnc only: the application's own VNC view, over the service's local port
};

// The name clients.conf uses ("shipped", "freerdp", "remmina", "citrix", "handler", "tigervnc",
// "tightvnc", "builtin").
const char *clientKindName(ClientKind kind);

struct ClientSettings {
    std::map<Launcher, std::vector<ClientKind>> order; // types without an entry use the default
    bool vncHandlerGetsPassword = false;               // the full vnc:// address, password included
    bool sharedBundle = false;                         // programs in a group-writable bundle may run
    std::vector<std::string> problems;                 // lines that were not understood, for the log
};

// clients.conf: "#" comments and lines "KEY = VALUE". Keys "rdp", "ica" and "vnc" take a list of
// client names separated by blanks or commas, tried in that order; "vnc_handler_password" takes
// "yes" or "no", and so does "shared_bundle" (run the bundle's programs also when the bundle's
// group may change them). Unknown keys, names and values are reported in problems and ignored.
ClientSettings parseClientSettings(std::string_view text);
// The user's clients.conf; default settings when there is none. A file that another user could
// have written (trusted_path::userFileProblem) is not read: the defaults, with the reason in
// problems.
ClientSettings loadClientSettings();
// $XDG_CONFIG_HOME/pelmora/clients.conf (default ~/.config/pelmora/clients.conf).
std::string clientSettingsPath();

// The order tried for a launcher: the user's, else the default one (every kind of the type but
// Builtin, which the VNC launcher falls back to when it finds no viewer).
std::vector<ClientKind> clientOrder(Launcher launcher, const ClientSettings &settings);

// Where a kind is looked for: program names (searched on PATH), paths (absolute or below the
// resource folder), or a MIME type whose default handler the desktop knows.
struct ClientCandidate {
    ClientKind kind;
    std::string program;  // a name on PATH or an absolute path; empty for a handler
    std::string mimeType; // for a handler
};
std::vector<ClientCandidate> clientCandidates(Launcher launcher, ClientKind kind, const std::string &resourceDir);

// What the system is asked: an executable by name or path ("" when none), the desktop id of the
// default handler of a MIME type ("" when none).
struct ClientProbe {
    std::function<std::string(const std::string &program)> findProgram;
    std::function<std::string(const std::string &mimeType)> defaultHandler;
    // Why a program found in the bundle must not run ("" when it may); unset: every one may.
    std::function<std::string(const std::string &program)> shippedProblem = {};
};

struct FoundClient {
    ClientKind kind;
    std::string program; // the executable to start; for a handler, its desktop id
};

// The first candidate of the order that the system has (Builtin: always). A shipped program that must not run is
// passed over, its reason added to passedOver (when given).
std::optional<FoundClient> findClient(Launcher launcher, const std::vector<ClientKind> &order,
                                      const std::string &resourceDir, const ClientProbe &probe,
                                      std::vector<std::string> *passedOver = nullptr);

// For the "client program missing" alert: what was looked for, and what to install.
std::string lookedForText(Launcher launcher, const std::vector<ClientKind> &order, const std::string &resourceDir);
std::string installHint(Launcher launcher);

// An executable regular file: a path taken as it is, a bare name searched on PATH. "" when none.
std::string findExecutable(const std::string &program);
