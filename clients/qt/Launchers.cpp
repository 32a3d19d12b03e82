#include "clients/qt/Launchers.h"

#include "clients/core/config/bundle.h"
#include "clients/core/files/ica_file.h"
#include "clients/core/files/ms_rdp_file.h"
#include "clients/core/files/private_file.h"
#include "clients/core/files/rdp_file.h"
#include "clients/core/files/trusted_path.h"
#include "clients/core/files/vnc_passwd_file.h"
#include "clients/core/launch/client_choice.h"
#include "clients/core/launch/launch_address.h"
#include "clients/core/launch/launch_files.h"
#include "clients/core/launch/launch_plan.h"
#include "clients/core/launch/service_parm.h"
#include "clients/core/layout/vnc_view_geometry.h"
#include "clients/qt/ProcessSpawner.h"
#include "clients/qt/Seams.h"
#include "clients/qt/VncView.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QUrl>
#include <cstdlib>

namespace {

QString localText(const std::string &text) {
    return QFile::decodeName(QByteArray::fromStdString(text));
}

// A gateway's text as one line of a window title: control characters become blanks.
std::string windowTitleText(std::string text) {
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return text;
}

QString serviceName(const sshhandler_service *service) {
    return QString::fromUtf8(service->name ? service->name : "");
}

// The refused argument is not shown: it may hold a password.
bool start(const std::optional<Argv> &argv, const ChildEnvironment &environment = {}) {
    if (!argv) {
        seams::showAlert("client program could not be started",
                         "The client program was not started: its argument would be read as an option.");
        return false;
    }
    if (!ProcessSpawner::current().startDetached(*argv, environment)) {
        seams::showAlert("client program could not be started", "Could not start " + localText(argv->front()) + ".");
        return false;
    }
    return true;
}

// A program whose exit status tells that it reached nothing (failedWith) is reported once it ended.
bool startReported(const Argv &argv, const ChildEnvironment &environment, bool (*failedWith)(int status),
                   const QString &whatFailed) {
    const QString program = QFileInfo(localText(argv.front())).fileName();
    auto ended = [failedWith, whatFailed, program](int status) {
        if (failedWith(status))
            seams::showAlert("client program failed",
                             QString("%1 (%2 ended with exit status %3).").arg(whatFailed, program).arg(status));
    };
    if (!ProcessSpawner::current().startWatched(argv, environment, ended)) {
        seams::showAlert("client program could not be started", "Could not start " + localText(argv.front()) + ".");
        return false;
    }
    return true;
}

// FreeRDP's statuses from 128 on say that no session came about; lower ones end a session.
bool freeRdpConnectFailed(int status) {
    return status >= 128;
}

// xdg-open: 3 no program for the address or file, 4 the program failed.
bool openCommandFailed(int status) {
    return status == 3 || status == 4;
}

// The default handler of a MIME type, as the desktop's xdg-mime reports it.
std::string defaultHandler(const std::string &mimeType) {
    const std::string xdgMime = findExecutable("xdg-mime");
    if (xdgMime.empty())
        return {};
    QProcess query;
    query.setStandardErrorFile(QProcess::nullDevice());
    query.start(localText(xdgMime), {"query", "default", localText(mimeType)});
    if (!query.waitForFinished(5000)) {
        query.kill();
        query.waitForFinished(1000);
        return {};
    }
    if (query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0)
        return {};
    return query.readAllStandardOutput().trimmed().toStdString();
}

const ClientProbe &systemProbe() {
    static const ClientProbe probe{&findExecutable, &defaultHandler};
    return probe;
}

// Files handed to the user's clients go once read: the watch is served by the event loop.
void watchLaunchFiles() {
    static QSocketNotifier *notifier = nullptr;
    if (notifier || launch_files::watchDescriptor() < 0 || !QCoreApplication::instance())
        return;
    notifier =
        new QSocketNotifier(launch_files::watchDescriptor(), QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [] { launch_files::handleWatchEvents(); });
}

std::string writeLaunchFile(const sshhandler_service *service, const char *extension, const std::string &contents,
                            launch_files::Removal removal = launch_files::Removal::OnceRead) {
    std::string path = launch_files::write(service->name ? service->name : "", extension, contents, removal);
    if (path.empty())
        seams::showAlert("client program could not be started",
                         "Could not write the file for the client program of \"" + serviceName(service) +
                             "\" into the private runtime folder (" + localText(launch_files::folder()) + ").");
    watchLaunchFiles();
    return path;
}

bool icaHasProgram(const sshhandler_service *service) {
    if (serviceHas(service, "ica_program"))
        return true;
    seams::showAlert("client program could not be started",
                     "The ICA service \"" + serviceName(service) + "\" names no program to start (ica_program).");
    return false;
}

// A value that some reader of the connection file would take as more than one line could add
// entries of the gateway's choosing: nothing is written or started. True when refused.
bool refusedForField(const sshhandler_service *service, const std::string &field) {
    if (field.empty())
        return false;
    SSHHANDLER_LOG(1, "connection file for %s refused: %s is not one line of text", service->name ? service->name : "",
                   field.c_str());
    seams::showAlert("client program could not be started",
                     "The service \"" + serviceName(service) + "\" was not started: its field " +
                         QString::fromStdString(field) +
                         " holds a line break, another control character or bytes that are not UTF-8, which could "
                         "change what the client program's connection file says. Ask the gateway's administrator "
                         "to correct the service.");
    return true;
}

// The property list or ICA file for the administrator's program; "" when refused (already said).
std::optional<std::string> shippedFileContents(const sshhandler_service *service, Launcher launcher) {
    std::string refused;
    std::string contents = launcher == Launcher::Rdp
                               ? rdp_file_contents(service, &refused)
                               : ica_file_contents(service, ica_running_client_credentials(), &refused);
    if (refusedForField(service, refused))
        return std::nullopt;
    return contents;
}

// The administrator's program gets exactly the property list, ICA file or vnc:// address. The file
// goes to the resource folder, as the program expects; where that cannot be written (a root-owned
// install) it goes to the private runtime folder and the program gets that path. A program is never
// started with a file of an earlier session: that would connect with its settings and credentials.
bool launchShipped(const sshhandler_service *service, Launcher launcher, const std::string &program) {
    const std::string resources = bundle::resourceDir();
    if (launcher == Launcher::Vnc)
        return start(clientArgv(program, vncAddress(service)));
    if (launcher == Launcher::Ica && !icaHasProgram(service))
        return false;
    const std::optional<std::string> contents = shippedFileContents(service, launcher);
    if (!contents)
        return false;
    const char *extension = launcher == Launcher::Rdp ? "rdp" : "ica";
    std::string file = serviceFilePath(resources, service->name, extension);
    if (writePrivateFile(file, *contents) != 0) {
        SSHHANDLER_LOG(1, "could not write %s, using the private runtime folder", file.c_str());
        // the program may hand the file on: it stays until the application ends
        file = launch_files::write(service->name ? service->name : "", extension, *contents,
                                   launch_files::Removal::AtExit);
        if (file.empty()) {
            seams::showAlert("client program could not be started",
                             "The file for the client program of \"" + serviceName(service) +
                                 "\" could not be written into " + localText(resources) +
                                 " nor into the private runtime folder, so the client program was not started. "
                                 "Make sure one of them is writable and has free space, then try again.");
            return false;
        }
        watchLaunchFiles();
    }
    return start(clientArgv(program, file));
}

// FreeRDP reads the password from the private file; the domain goes on its command line, since
// a domain entry in the file makes its NLA fail.
bool launchFreeRdp(const sshhandler_service *service, const std::string &program) {
    std::string refused;
    const std::string contents = msRdpFileContents(service, {.domainLine = false, .passwordLine = true}, &refused);
    if (refusedForField(service, refused))
        return false;
    const std::string file = writeLaunchFile(service, "rdp", contents);
    if (file.empty())
        return false;
    Argv argv{program, file};
    if (auto domain = serviceParm(service, "rdp_domain"))
        argv.push_back("/d:" + *domain);
    // Its window is titled after the service, not "FreeRDP: 127.0.0.1:PORT".
    argv.push_back("/t:" + windowTitleText(service->name ? service->name : ""));
    return startReported(argv, {}, &freeRdpConnectFailed,
                         "FreeRDP could not open the remote desktop \"" + serviceName(service) +
                             "\": the user name, password or domain may be wrong, or the server did not answer");
}

bool launchRemmina(const sshhandler_service *service, const std::string &program) {
    std::string refused;
    const std::string contents = msRdpFileContents(service, {.domainLine = true, .passwordLine = true}, &refused);
    if (refusedForField(service, refused))
        return false;
    const std::string file = writeLaunchFile(service, "rdp", contents);
    return !file.empty() && start(Argv{program, "-c", file});
}

bool launchIcaFile(const sshhandler_service *service, const std::string &program, launch_files::Removal removal) {
    if (!icaHasProgram(service))
        return false;
    std::string refused;
    const std::string contents = ica_file_contents(service, ica_running_client_credentials(), &refused);
    if (refusedForField(service, refused))
        return false;
    const std::string file = writeLaunchFile(service, "ica", contents, removal);
    if (file.empty())
        return false;
    if (program != OPEN_COMMAND)
        return start(clientArgv(program, file));
    return startReported(Argv{program, file}, {}, &openCommandFailed,
                         "The desktop could not open the ICA file of \"" + serviceName(service) + "\"");
}

// TigerVNC takes the password from its environment, which only its owner can read.
bool launchTigerVnc(const sshhandler_service *service, const std::string &program) {
    ChildEnvironment environment{{"VNC_USERNAME", std::nullopt}, {"VNC_PASSWORD", std::nullopt}};
    if (auto credentials = vncCredentials(service)) {
        if (!credentials->user.empty())
            environment["VNC_USERNAME"] = credentials->user;
        environment["VNC_PASSWORD"] = credentials->password;
    }
    return start(Argv{program, vncViewerTarget(service)}, environment);
}

bool launchTightVnc(const sshhandler_service *service, const std::string &program) {
    auto credentials = vncCredentials(service);
    if (!credentials)
        return start(Argv{program, vncViewerTarget(service)});
    const std::string file = writeLaunchFile(service, "passwd", vncPasswdFileContents(credentials->password));
    return !file.empty() && start(Argv{program, "-passwd", file, vncViewerTarget(service)});
}

// A vnc:// address on a command line is readable by every local user: the handler asks for the
// password unless the user's settings want it in the address.
bool launchVncHandler(const sshhandler_service *service, const ClientSettings &settings) {
    const auto argv =
        openArgv(settings.vncHandlerGetsPassword ? vncAddress(service) : vncAddressWithoutPassword(service));
    if (!argv)
        return start(argv);
    return startReported(*argv, {}, &openCommandFailed,
                         "The desktop's VNC viewer could not open \"" + serviceName(service) + "\"");
}

const char *typeTitle(Launcher launcher) {
    switch (launcher) {
    case Launcher::Rdp:
        return "remote desktop (RDP)";
    case Launcher::Ica:
        return "ICA";
    case Launcher::Vnc:
        return "VNC";
    case Launcher::Web:
    case Launcher::None:
        break;
    }
    return "";
}

void reportSettingsProblems(const ClientSettings &settings) {
    static bool reported = false; // once per run: the file does not change under a running client
    if (settings.problems.empty() || reported)
        return;
    reported = true;
    QString lines;
    for (const std::string &problem : settings.problems)
        lines += "\n" + QString::fromStdString(problem);
    seams::showAlert("client settings",
                     "Parts of " + localText(clientSettingsPath()) + " were not understood and are ignored:" + lines);
}

// Another user could have put a program there: it would run as this user.
void reportPassedOver(const std::vector<std::string> &passedOver) {
    if (passedOver.empty())
        return;
    QString lines;
    for (const std::string &problem : passedOver) {
        SSHHANDLER_LOG(1, "shipped client program not started: %s", problem.c_str());
        lines += "\n" + localText(problem);
    }
    seams::showAlert("client program not trusted",
                     "A client program in the bundle was not started, since another user could have changed it:" +
                         lines + "\nAsk the administrator to make the bundle writable by root or you alone.");
}

bool launchWithClient(const sshhandler_service *service, Launcher launcher) {
    const ClientSettings settings = loadClientSettings();
    reportSettingsProblems(settings);
    const std::string resources = bundle::resourceDir();
    const std::vector<ClientKind> order = clientOrder(launcher, settings);
    ClientProbe probe = systemProbe();
    probe.shippedProblem = [&settings](const std::string &program) {
        return trusted_path::programProblem(program, bundle::bundleDir(), settings.sharedBundle);
    };
    std::vector<std::string> passedOver;
    const std::optional<FoundClient> client = findClient(launcher, order, resources, probe, &passedOver);
    reportPassedOver(passedOver);
    // Without a viewer installed the application's own view serves the desktop.
    if (!client && launcher == Launcher::Vnc) {
        SSHHANDLER_LOG(1, "no VNC viewer found: the built-in view opens \"%s\"", service->name ? service->name : "");
        return VncView::openRelayed(service);
    }
    if (!client) {
        seams::showAlert("client program missing",
                         QString("No client program for the %1 service \"%2\" was found. Looked for: %3.\n%4")
                             .arg(typeTitle(launcher), serviceName(service),
                                  localText(lookedForText(launcher, order, resources)),
                                  QString::fromStdString(installHint(launcher))));
        return false;
    }
    switch (client->kind) {
    case ClientKind::Shipped:
        return launchShipped(service, launcher, client->program);
    case ClientKind::FreeRdp:
        return launchFreeRdp(service, client->program);
    case ClientKind::Remmina:
        return launchRemmina(service, client->program);
    case ClientKind::Citrix:
        return launchIcaFile(service, client->program, launch_files::Removal::OnceRead);
    case ClientKind::IcaHandler:
        // xdg-open looks into the file before the handler reads it: removed at the end only
        return launchIcaFile(service, OPEN_COMMAND, launch_files::Removal::AtExit);
    case ClientKind::TigerVnc:
        return launchTigerVnc(service, client->program);
    case ClientKind::TightVnc:
        return launchTightVnc(service, client->program);
    case ClientKind::VncHandler:
        return launchVncHandler(service, settings);
    case ClientKind::Builtin:
        return VncView::openRelayed(service);
    }
    return false;
}

// xdg-open honours $BROWSER, the desktop's default for the scheme and Debian's x-www-browser.
bool webBrowserKnown(const QString &scheme) {
    if (const char *browser = std::getenv("BROWSER"); browser && browser[0])
        return true;
    return !defaultHandler("x-scheme-handler/" + scheme.toStdString()).empty() ||
           !findExecutable("x-www-browser").empty() || !findExecutable("www-browser").empty();
}

bool launchWeb(const sshhandler_service *service) {
    const QUrl url(QString::fromUtf8(webAddress(service)), QUrl::StrictMode);
    // The gateway's text may only ever reach a web browser, not some other handler of the desktop.
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https")) {
        seams::showAlert("client program could not be started",
                         "The web service \"" + serviceName(service) + "\" has no valid http or https address.");
        return false;
    }
    if (!webBrowserKnown(url.scheme())) {
        seams::showAlert("web browser missing", "No web browser is set up to open " + url.toDisplayString() + ".\n" +
                                                    QString::fromStdString(installHint(Launcher::Web)));
        return false;
    }
    if (!QDesktopServices::openUrl(url)) {
        seams::showAlert("client program could not be started",
                         "Could not open " + url.toDisplayString() + " in the web browser.");
        return false;
    }
    return true;
}

} // namespace

bool launchService(const sshhandler_service *service) {
    // No outside viewer could be served on its port: the backend speaks RFB there itself.
    if (vncPreauthenticated(service))
        return VncView::openFor(service);
    const Launcher launcher = launcherForType(service->type);
    switch (launcher) {
    case Launcher::Web:
        return launchWeb(service);
    case Launcher::Rdp:
    case Launcher::Ica:
    case Launcher::Vnc:
        return launchWithClient(service, launcher);
    case Launcher::None:
        break;
    }
    return false;
}
