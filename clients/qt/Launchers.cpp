#include "clients/qt/Launchers.h"

#include "clients/core/bundle.h"
#include "clients/core/ica_file.h"
#include "clients/core/launch_address.h"
#include "clients/core/launch_plan.h"
#include "clients/core/rdp_file.h"
#include "clients/qt/ProcessSpawner.h"
#include "clients/qt/Seams.h"

#include <QDesktopServices>
#include <QFile>
#include <QUrl>
#include <unistd.h>

namespace {

QString localText(const std::string &text) {
    return QFile::decodeName(QByteArray::fromStdString(text));
}

// The refused argument is not shown: a VNC address holds a password.
bool start(const std::optional<Argv> &argv) {
    if (!argv) {
        seams::showAlert("client program could not be started",
                         "The client program was not started: its argument would be read as an option.");
        return false;
    }
    if (!ProcessSpawner::current().startDetached(*argv)) {
        seams::showAlert("client program could not be started", "Could not start " + localText(argv->front()) + ".");
        return false;
    }
    return true;
}

// A shipped client with the service's file as its only argument. The file is written only once
// the client is known to be there, since it may hold a password. Without needsFreshFile a file
// that could not be written still launches the client, with whatever file was there before.
bool launchWithFile(const sshhandler_service *service, const ClientProgram &client, const char *extension,
                    int (*writeFile)(const std::string &, const sshhandler_service *), bool needsFreshFile) {
    const std::string resources = bundle::resourceDir();
    const std::string program = clientProgramPath(resources, client);
    if (::access(program.c_str(), X_OK) != 0) {
        seams::showAlert(
            "client program missing",
            QString("The program \"%1\" was expected at %2.").arg(QString::fromUtf8(client.title), localText(program)));
        return false;
    }
    const std::string file = serviceFilePath(resources, service->name, extension);
    if (writeFile(file, service) != 0) {
        SSHHANDLER_LOG(1, "could not write %s", file.c_str());
        if (needsFreshFile) {
            // A file left from an earlier session would connect with its settings and credentials.
            seams::showAlert("client program could not be started",
                             "The file " + localText(file) +
                                 " could not be written, so the client program was not started. Make sure the "
                                 "folder is writable and has free space, then try again.");
            return false;
        }
    }
    return start(clientArgv(program, file));
}

bool launchVnc(const sshhandler_service *service) {
    const std::string address = vncAddress(service); // holds the VNC password: never logged
    return start(openArgv(address));
}

bool launchWeb(const sshhandler_service *service) {
    const QUrl url(QString::fromUtf8(webAddress(service)), QUrl::StrictMode);
    // The gateway's text may only ever reach a web browser, not some other handler of the desktop.
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https"))
        return false;
    if (!QDesktopServices::openUrl(url)) {
        seams::showAlert("client program could not be started",
                         "Could not open " + url.toDisplayString() + " in the web browser.");
        return false;
    }
    return true;
}

} // namespace

bool launchService(const sshhandler_service *service) {
    switch (launcherForType(service->type)) {
    case Launcher::Web:
        return launchWeb(service);
    case Launcher::Rdp:
        return launchWithFile(service, RDP_CLIENT, "rdp", &rdp_write_file, false);
    case Launcher::Ica:
        return launchWithFile(service, ICA_CLIENT, "ica", &ica_write_file, true);
    case Launcher::Vnc:
        return launchVnc(service);
    case Launcher::None:
        break;
    }
    return false;
}
