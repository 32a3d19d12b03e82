#include "clients/qt/MainLoop.h"

#include "clients/core/config/bundle.h"
#include "clients/core/config/resconf.h"
#include "clients/core/config/start_data.h"
#include "clients/core/config/user_settings.h"
#include "clients/core/launch/launch_files.h"
#include "clients/core/session/alert_advice.h"
#include "clients/core/session/dispatch_table.h"
#include "clients/core/user/session_bus.h"
#include "clients/core/user/user_state.h"
#include "clients/qt/AuthWnd.h"
#include "clients/qt/BackendBridge.h"
#include "clients/qt/CommandLine.h"
#include "clients/qt/ConnectWnd.h"
#include "clients/qt/ConnectingWnd.h"
#include "clients/qt/DisplayCheck.h"
#include "clients/qt/KeychainStore.h"
#include "clients/qt/MainMenu.h"
#include "clients/qt/Seams.h"
#include "clients/qt/SingleInstance.h"
#include "clients/qt/TunnelWnd.h"
#include "clients/qt/VncView.h"

#include <QApplication>
#include <QIcon>
#include <QWidget>

#include <atomic>
#include <cstdlib>
#include <syslog.h>

namespace MainLoop {
namespace {

// The start data of the backend started last; messages of an earlier run that were still on
// their way when it started are dropped instead of closing the new session's windows.
std::atomic<qint64> currentRun{0};
// No run has this number: after "cancel", everything the cancelled run still says is dropped.
constexpr qint64 NO_RUN = -1;

QWidget *theMenuWindow = nullptr;
BackendStarter backendStarter;

void handleMessage(sshhandler_callback_passover_struct *message, qint64 run) {
    const qint64 current = currentRun.load();
    if (current == NO_RUN || (run != 0 && run != current)) {
        sshhandler_callback_passover_free(message);
        return;
    }
    SSHHandler(message);
}

void closeAllWindows() {
    ConnectingWnd::sharedConnectingWnd()->killWindow();
    AuthWnd::sharedAuthWnd()->killWindow();
    ConnectWnd::sharedConnectWnd()->killWindow();
    TunnelWnd::sharedTunnelWnd()->killWindow();
    VncView::closeAll();
}

void backToConnectWindow() {
    closeAllWindows();
    ConnectWnd::sharedConnectWnd()->initConnect();
}

QString startText(const char *text) {
    return text ? QString::fromLatin1(text) : QString();
}

void showConnecting(const sshhandler_start_data_struct &startData) {
    const bool proxy = startData.proxy_host && startData.proxy_port;
    ConnectingWnd::sharedConnectingWnd()->initConnecting(startText(startData.host), startText(startData.port),
                                                         proxy ? startText(startData.proxy_host) : QString(),
                                                         proxy ? startText(startData.proxy_port) : QString());
}

// "cancel" in the connecting window: the run ends without a word, and the user is back where a
// new attempt starts.
void cancelConnecting() {
    currentRun.store(NO_RUN);
    sshhandler_command_struct *block = sshhandler_command;
    // A challenge that arrived meanwhile left its code in the block, which quit replaces.
    if (block && sshhandler_command_state() == SSHHANDLER_CMDSTATE_WAITING &&
        block->command.load() == SSHHANDLER_CMD_AUTH_RESPONSE)
        std::free(block->data.exchange(nullptr));
    if (sshhandler_running())
        sshhandler_command_set(SSHHANDLER_CMDSTATE_POSTED, SSHHANDLER_CMD_QUIT, nullptr);
    backToConnectWindow();
}

// What the user can do about the message, for the alert's second paragraph.
QString adviceFor(const sshhandler_callback_passover_struct &message) {
    AlertAdviceContext context;
    if (resconf_settings && resconf_settings->loglevel > 0)
        context.logFile = user_state::logFilePath();
    if (resconf_settings && resconf_settings->hash)
        context.expectedKey = resconf_settings->hash;
    if (message.type == SSHHANDLER_ERR_HOSTKEY && message.data)
        context.offeredKey.assign(reinterpret_cast<const char *>(message.data), message.data_len);
    // Looked for now, while the program that took the port still holds it.
    if (message.type == SSHHANDLER_ERR_BIND)
        if (std::optional<uint16_t> port = taken_port(message.text))
            context.portHolder = find_port_holder(*port);
    return QString::fromStdString(alert_advice(message.type, message.text, context));
}

} // namespace

void MainLoop(int &argc, char **argv) {
    command_line::handleBeforeApplication(argc, argv);
    display_check::beforeApplication(argc, argv);
    // Before any thread: the credential store's bus must not outlive the application.
    ensure_session_bus();
    QApplication app(argc, argv);
    display_check::afterApplication();
    command_line::handleRest(QApplication::arguments());
    // A client already runs on this desktop: it comes to the front, and this start ends.
    const QString instancePath = SingleInstance::socketPath();
    if (SingleInstance::askRunningToRaise(instancePath))
        seams::exitProcess(0);
    static SingleInstance instance;
    instance.listen(instancePath);
    setUpApplication();
    StartSSHWithDefaults();
    app.exec(); // the menu's quit ends the loop
    seams::exitProcess(0);
    std::exit(0);
}

void setUpApplication() {
    QApplication::setApplicationName("Pelmora");
    QApplication::setApplicationVersion(QString::fromStdString(bundle::version()));
    // The desktop entry's name ties the windows to it (Wayland, task bars); the icon tells
    // them from other programs' windows.
    QApplication::setDesktopFileName("org.pelmora.Client");
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QString(":/icons/org.pelmora.Client-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);
    // Windows come and go during a session (connect, authentication, services); the process
    // ends only by an explicit exit.
    QApplication::setQuitOnLastWindowClosed(false);
    BackendBridge::install(handleMessage);
    ConnectingWnd::sharedConnectingWnd()->setCancelHandler(cancelConnecting);
    sshhandler_library_init();
    launch_files::removeStale(); // left by a run that was killed or crashed: they may hold passwords
    installKeychainStore();
    theMenuWindow = loadMainMenu(QString::fromStdString(bundle::resourceDir() + "/MainMenu.ui"));
}

int StartSSHWithDefaults() {
    std::string path = user_state::adminSettingsPath();
    std::string userPath = user_state::userSettingsPath();
    if (!resconf_load_layered(path.c_str(), userPath.c_str())) {
        seams::showAlert("Your copy of the Pelmora Client is incomplete or corrupt", "internal error",
                         QString::fromStdString(missing_configuration_advice(path)));
        // Without a window of its own the process stays reachable through its menu.
        if (theMenuWindow)
            theMenuWindow->show();
        return 0;
    }
    if (resconf_settings->show_connect_wnd) {
        ConnectWnd::sharedConnectWnd()->initConnect();
        return 1;
    }
    sshhandler_start_data_struct *startData = CreateStartData();
    if (!startData)
        return 0;
    startBackend(startData);
    return 1;
}

sshhandler_start_data_struct *CreateStartData() {
    sshhandler_start_data_struct *startData = create_start_data();
    if (startData)
        startData->callback = MainLoopBackendCallback;
    return startData;
}

int startBackend(sshhandler_start_data_struct *startData) {
    currentRun.store(static_cast<qint64>(reinterpret_cast<quintptr>(startData)));
    const int result = backendStarter ? backendStarter(startData) : sshhandler_create(startData);
    if (result == 0)
        showConnecting(*startData); // until the next window or an error
    return result;
}

void setBackendStarter(BackendStarter starter) {
    backendStarter = std::move(starter);
}

bool stopRunningBackend(int timeoutMs) {
    if (!sshhandler_running())
        return true;
    sshhandler_command_set(SSHHANDLER_CMDSTATE_POSTED, SSHHANDLER_CMD_QUIT, nullptr);
    return sshhandler_wait_ended(timeoutMs);
}

bool SSHHandler(sshhandler_callback_passover_struct *message) {
    const DispatchRule rule = dispatch_rule_for(message->type);
    // Backend texts are shown literally, never interpreted.
    const QString text = message->text ? QString::fromLatin1(message->text) : QString();
    if (rule.effect != DispatchEffect::connect_step && rule.effect != DispatchEffect::vnc_ready &&
        rule.effect != DispatchEffect::vnc_rect && rule.effect != DispatchEffect::vnc_ended &&
        rule.effect != DispatchEffect::vnc_cut_text)
        ConnectingWnd::sharedConnectingWnd()->killWindow(); // the next window or an alert takes over
    switch (rule.effect) {
    case DispatchEffect::back_to_connect:
        seams::showAlert(rule.title, text, adviceFor(*message));
        backToConnectWindow();
        break;
    case DispatchEffect::alert_only:
        seams::showAlert(rule.title, text, adviceFor(*message));
        break;
    case DispatchEffect::bind_failed:
        seams::showAlert(QString::fromStdString(bind_failed_title(message->data, message->data_len)), text,
                         adviceFor(*message));
        break;
    case DispatchEffect::auth_window: {
        const char *code = sshhandler_command ? static_cast<const char *>(sshhandler_command->data.load()) : nullptr;
        AuthWnd::sharedAuthWnd()->initWithAuthType(
            auth_window_type(resconf_settings ? resconf_settings->auth : nullptr), code);
        break;
    }
    case DispatchEffect::tunnel_window:
        TunnelWnd::sharedTunnelWnd()->initWithTunnel();
        break;
    case DispatchEffect::exit_program:
        seams::showAlert(rule.title, text, adviceFor(*message));
        closeAllWindows();
        seams::exitProcess(0);
        break;
    case DispatchEffect::vnc_ready:
        SSHHANDLER_LOG(1, "VNC tunnel ready");
        break;
    case DispatchEffect::connect_step:
        ConnectingWnd::sharedConnectingWnd()->setStep(message->text);
        break;
    case DispatchEffect::vnc_rect:
        VncView::takeHandedOverRect();
        TunnelWnd::sharedTunnelWnd()->commandBlockReleased();
        break;
    case DispatchEffect::vnc_ended:
        VncView::workerEnded(*message);
        break;
    case DispatchEffect::vnc_cut_text:
        VncView::serverCutText(*message);
        break;
    case DispatchEffect::unknown: {
        std::string line = unknown_message_line(message->type, message->text);
        syslog(LOG_WARNING, "%s", line.c_str());
        seams::showAlert(rule.title, QString::fromLatin1(line.c_str()), adviceFor(*message));
        break;
    }
    }
    sshhandler_callback_passover_free(message);
    return true;
}

QWidget *menuWindow() {
    return theMenuWindow;
}

} // namespace MainLoop

int MainLoopBackendCallback(sshhandler_callback_passover_struct *message) {
    if (!message)
        return 0;
    qint64 run = static_cast<qint64>(reinterpret_cast<quintptr>(sshhandler_start_data.load()));
    if (!BackendBridge::post(message, run))
        sshhandler_callback_passover_free(message); // dropped: no way to the main thread
    return 0;
}
