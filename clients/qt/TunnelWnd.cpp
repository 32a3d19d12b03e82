#include "clients/qt/TunnelWnd.h"

#include "clients/core/bundle.h"
#include "clients/core/port_holder.h"
#include "clients/core/tunnel_layout.h"
#include "clients/qt/Launchers.h"
#include "clients/qt/QtGeometry.h"
#include "clients/qt/Seams.h"
#include "common/sshhandler.h"

#include <QEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>
#include <cstring>
#include <syslog.h>

namespace {

bool isVisible(const sshhandler_service *service) {
    return !service->type || std::strcmp(service->type, "hidden") != 0;
}

bool isListening(const sshhandler_service *service) {
    return service->listen_poll.fd.load() >= 0;
}

// "&" would turn the next letter into a shortcut instead of showing itself
QString buttonTitle(const sshhandler_service *service) {
    return QString::fromUtf8(service->name ? service->name : "").replace('&', "&&");
}

} // namespace

TunnelWnd::TunnelWnd() {
    m_bindTimer.setSingleShot(true);
    m_bindTimer.setTimerType(Qt::PreciseTimer);
    m_bindTimer.setInterval(BIND_TEST_INTERVAL_MS);
    connect(&m_bindTimer, &QTimer::timeout, this, &TunnelWnd::testBind);
}

TunnelWnd *TunnelWnd::sharedTunnelWnd() {
    static TunnelWnd *instance = new TunnelWnd; // lives as long as the application
    return instance;
}

TunnelWnd *TunnelWnd::initWithTunnel() {
    killWindow();

    std::vector<sshhandler_service *> visible;
    for (auto *s = sshhandler_service_next(nullptr); s; s = sshhandler_service_next(s))
        if (isVisible(s))
            visible.push_back(s);

    QPixmap logo(QString::fromStdString(bundle::resourceDir() + "/logo300.png"));
    std::optional<Size> logoSize;
    if (!logo.isNull())
        logoSize = Size{logo.deviceIndependentSize().width(), logo.deviceIndependentSize().height()};
    const TunnelLayout layout = tunnelLayout(static_cast<int>(visible.size()), logoSize);
    const double height = layout.window.height;

    auto *window = new QWidget;
    window->setObjectName("tunnelWindow");
    window->setWindowTitle("Pelmora");
    // content rectangle (200, 200) from the screen's lower-left corner, like the other windows
    window->setGeometry(onScreen(Rect{200, 200, layout.window.width, height}));
    window->setFixedSize(qRound(layout.window.width), qRound(height));
    if (layout.logo) {
        auto *logoView = new QLabel(window);
        logoView->setObjectName("logo");
        logoView->setPixmap(logo);
        logoView->setGeometry(toQtRect(*layout.logo, height));
    }

    auto addButton = [&](const QString &title, const Rect &rect) {
        auto *button = new QPushButton(title, window);
        button->setGeometry(toQtRect(rect, height));
        connect(button, &QPushButton::clicked, this, [this, button] { handleTunnelButton(button); });
        return button;
    };
    for (size_t k = 0; k < visible.size(); ++k) {
        QPushButton *button = addButton(buttonTitle(visible[k]), layout.serviceButtons[k]);
        button->setObjectName("serviceButton");
        visible[k]->ui_handle = button;
        // Bound at start: the backend has tried already (its 401 alert came before the list).
        if (sshhandler_service_bool(visible[k], "bindonstart") && !isListening(visible[k]))
            showNotListening(visible[k], true);
    }
    m_disconnectButton = addButton("disconnect", layout.disconnectButton);
    m_disconnectButton->setObjectName("disconnectButton");

    m_window = window;
    window->installEventFilter(this);
    window->show();
    window->raise();
    window->activateWindow();
    return this;
}

void TunnelWnd::killWindow() {
    m_bindTimer.stop();
    m_waitingBinds.clear();
    m_binding = nullptr;
    if (!m_window)
        return;
    for (auto *s = sshhandler_service_next(nullptr); s; s = sshhandler_service_next(s))
        s->ui_handle = nullptr;
    QWidget *window = m_window;
    m_window = nullptr;
    m_disconnectButton = nullptr;
    window->removeEventFilter(this);
    window->close();
    window->deleteLater(); // a button of it may be the one whose click is being handled
}

void TunnelWnd::handleTunnelButton(QObject *sender) {
    if (!sender)
        return;
    if (sender == m_disconnectButton) {
        killWindow();
        endSessionAndExit();
        return;
    }
    sshhandler_service *service = nullptr;
    for (auto *s = sshhandler_service_next(nullptr); s && !service; s = sshhandler_service_next(s))
        if (s->ui_handle == sender)
            service = s;
    if (!service)
        return;
    // A service bound at start launches at once; one whose port could not be had is tried again.
    if (sshhandler_service_bool(service, "bindonstart") && isListening(service)) {
        launchService(service);
        return;
    }
    m_waitingBinds.push_back(service);
    if (!m_binding)
        postNextBind();
}

void TunnelWnd::postNextBind() {
    if (m_waitingBinds.empty())
        return;
    m_binding = m_waitingBinds.front();
    m_waitingBinds.pop_front();
    sshhandler_command_set(SSHHANDLER_CMDSTATE_POSTED, SSHHANDLER_CMD_BIND, m_binding);
    syslog(LOG_INFO, "connecting: %s", m_binding->name ? m_binding->name : "");
    m_bindTests = 0;
    testBind();
}

void TunnelWnd::testBind() {
    if (!m_binding)
        return;
    ++m_bindTests;
    if (sshhandler_command_state() != SSHHANDLER_CMDSTATE_IDLE && m_bindTests < BIND_TESTS) {
        m_bindTimer.start();
        return;
    }
    // Launch only at a port the session holds: otherwise the client would reach whichever program
    // has the port (another user's, say) and hand it what the user types.
    sshhandler_service *service = m_binding;
    m_binding = nullptr;
    const bool taken = sshhandler_command_state() == SSHHANDLER_CMDSTATE_IDLE;
    if (isListening(service)) {
        showListening(service);
        launchService(service);
    } else {
        showNotListening(service, taken);
    }
    if (!m_binding) // the launch's alert may have let another press start its own hand-over
        postNextBind();
}

void TunnelWnd::showListening(sshhandler_service *service) {
    if (auto *button = static_cast<QPushButton *>(service->ui_handle)) {
        button->setText(buttonTitle(service));
        button->setToolTip(QString());
    }
}

void TunnelWnd::showNotListening(sshhandler_service *service, bool backendTried) {
    auto *button = static_cast<QPushButton *>(service->ui_handle);
    if (!button)
        return;
    QString state, why;
    if (!backendTried) {
        state = "not ready";
        why = "The connection did not take the request in time.";
    } else {
        const std::optional<PortHolder> holder =
            service->local_port ? find_port_holder(static_cast<uint16_t>(service->local_port)) : std::nullopt;
        const QString program = holder ? QString::fromUtf8(holder->program.c_str()) : QString();
        state = holder ? "port taken by " + program : "port taken";
        why = QString("Port %1 is held by %2. Close it, then press here to try again.")
                  .arg(service->local_port)
                  .arg(holder ? QString("%1 (process %2)").arg(program).arg(holder->pid) : "another program");
    }
    button->setText(buttonTitle(service) + ": " + state.replace('&', "&&") + ", try again");
    button->setToolTip(why);
}

void TunnelWnd::WindowClosing() {
    endSessionAndExit();
}

void TunnelWnd::endSessionAndExit() {
    // The gateway is told the session ends (an SSH disconnect), not left with a reset; a
    // gateway that does not answer holds the exit for about a second (the backend's goodbye).
    sshhandler_command_set(SSHHANDLER_CMDSTATE_POSTED, SSHHANDLER_CMD_QUIT, nullptr);
    if (sshhandler_running())
        sshhandler_wait_ended(END_SESSION_WAIT_MS);
    seams::exitProcess(0);
}

bool TunnelWnd::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_window && event->type() == QEvent::Close)
        WindowClosing();
    return QObject::eventFilter(watched, event);
}
