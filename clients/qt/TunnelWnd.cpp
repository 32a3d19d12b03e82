#include "clients/qt/TunnelWnd.h"

#include "clients/core/config/bundle.h"
#include "clients/core/launch/launch_plan.h"
#include "clients/core/layout/tunnel_layout.h"
#include "clients/core/session/port_holder.h"
#include "clients/qt/Launchers.h"
#include "clients/qt/QtGeometry.h"
#include "clients/qt/Seams.h"
#include "common/sshhandler.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolTip>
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

// What the window manager adds above and below a window's content (title bar, frame), which the
// content rectangle leaves out: the room a window of the screen's height must keep free.
constexpr int kFrameAllowance = 48;
constexpr int kTitleAllowance = 40;

// "127.0.0.1:PORT" once the service's port is known, else empty.
QString localAddress(const sshhandler_service *service) {
    const unsigned port = service->real_local_port.load();
    return port ? QString("127.0.0.1:%1").arg(port) : QString();
}

// The button's tooltip: the service's type and where it is reached on this computer.
QString buttonToolTip(const sshhandler_service *service) {
    const QString type = QString::fromUtf8(service->type ? service->type : "");
    const QString address = localAddress(service);
    QString tip = address.isEmpty() ? type + " service; its local port is chosen when it is first opened"
                                    : type + " service on " + address;
    if (launcherForType(service->type) == Launcher::None)
        tip += " (the button copies the address)";
    return tip;
}

// The question before a close that ends open connections; true to go on.
bool confirmDisconnect() {
    const int open = sshhandler_tunnel_count();
    if (open <= 0)
        return true;
    const QString question = open == 1 ? QString("1 connection is open. Disconnect?")
                                       : QString("%1 connections are open. Disconnect?").arg(open);
    return seams::confirm(question, "Disconnecting ends every remote desktop and every other program's connection "
                                    "through the gateway.");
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
    // The content rectangle (200, 200) from the screen's lower-left corner, like the other
    // windows, moved inside the screen when that puts it over an edge. When the buttons do not
    // fit the screen's height, they scroll inside a window as high as the screen allows.
    const QRect area = availableScreenArea(nullptr);
    const QRect room = area.isEmpty() ? area : area.adjusted(0, kTitleAllowance, 0, kTitleAllowance - kFrameAllowance);
    const int contentHeight = qRound(height);
    QWidget *content = window;
    if (!room.isEmpty() && contentHeight > room.height()) {
        auto *scroll = new QScrollArea(window);
        scroll->setObjectName("serviceScroll");
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        content = new QWidget;
        content->setObjectName("serviceList");
        content->setFixedSize(qRound(layout.window.width), contentHeight);
        scroll->setWidget(content);
        const int width = qRound(layout.window.width) + scroll->verticalScrollBar()->sizeHint().width();
        window->setFixedSize(width, room.height());
        scroll->setGeometry(0, 0, width, room.height());
        window->setGeometry(keptInside(QRect(room.topLeft(), window->size()), room));
    } else {
        window->setGeometry(keptInside(onScreen(Rect{200, 200, layout.window.width, height}), room));
        window->setFixedSize(qRound(layout.window.width), contentHeight);
    }
    if (layout.logo) {
        auto *logoView = new QLabel(content);
        logoView->setObjectName("logo");
        logoView->setPixmap(logo);
        logoView->setGeometry(toQtRect(*layout.logo, height));
    }

    auto addButton = [&](const QString &title, const Rect &rect) {
        auto *button = new QPushButton(title, content);
        button->setGeometry(toQtRect(rect, height));
        connect(button, &QPushButton::clicked, this, [this, button] { handleTunnelButton(button); });
        return button;
    };
    for (size_t k = 0; k < visible.size(); ++k) {
        QPushButton *button = addButton(buttonTitle(visible[k]), layout.serviceButtons[k]);
        button->setObjectName("serviceButton");
        button->setToolTip(buttonToolTip(visible[k]));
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
    // Waiting work is dropped even when no window is open, so a late timer tick cannot launch
    // anything.
    m_bindTimer.stop();
    m_waitingBinds.clear();
    m_binding = nullptr;
    if (!m_window)
        return;
    // The buttons are about to be deleted, so no service may keep a pointer to one:
    // handleTunnelButton compares these pointers to find the service.
    for (auto *s = sshhandler_service_next(nullptr); s; s = sshhandler_service_next(s))
        s->ui_handle = nullptr;
    QWidget *window = m_window;
    // Cleared before close(), which delivers its close event at once: eventFilter would otherwise
    // take this for a close by the user and end the program.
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
        if (!confirmDisconnect())
            return;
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
        launch(service);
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
    m_bindPosted = false;
    m_bindTests = 0;
    testBind();
}

// Posting over a VNC rectangle that waits in the block would lose the rectangle (its area stays
// stale) and leave its worker waiting: the bind goes in only when the block is idle.
bool TunnelWnd::postBindIfIdle() {
    if (m_bindPosted || !m_binding)
        return m_bindPosted;
    m_bindPosted = sshhandler_command_post_if_idle(SSHHANDLER_CMDSTATE_POSTED, SSHHANDLER_CMD_BIND, m_binding) == 1;
    if (m_bindPosted)
        syslog(LOG_INFO, "connecting: %s", m_binding->name ? m_binding->name : "");
    return m_bindPosted;
}

void TunnelWnd::commandBlockReleased() {
    postBindIfIdle();
}

void TunnelWnd::testBind() {
    if (!m_binding)
        return;
    ++m_bindTests;
    // Taken once the block holds our bind no longer: a worker may post into it right after.
    const auto ours = [this] {
        return sshhandler_command_state() == SSHHANDLER_CMDSTATE_POSTED &&
               sshhandler_command->command.load(std::memory_order_relaxed) == SSHHANDLER_CMD_BIND &&
               sshhandler_command->data.load(std::memory_order_relaxed) == m_binding;
    };
    const bool posted = postBindIfIdle();
    if ((!posted || ours()) && m_bindTests < BIND_TESTS) {
        m_bindTimer.start();
        return;
    }
    // Launch only at a port the session holds: otherwise the client would reach whichever program
    // has the port (another user's, say) and hand it what the user types.
    sshhandler_service *service = m_binding;
    const bool taken = posted && !ours();
    m_binding = nullptr;
    if (isListening(service)) {
        showListening(service);
        launch(service);
    } else {
        showNotListening(service, taken);
    }
    if (!m_binding) // the launch's alert may have let another press start its own hand-over
        postNextBind();
}

void TunnelWnd::showListening(sshhandler_service *service) {
    if (auto *button = static_cast<QPushButton *>(service->ui_handle)) {
        button->setText(buttonTitle(service));
        button->setToolTip(buttonToolTip(service));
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
        state = holder && !holder->otherUser() ? "port taken by " + QString::fromStdString(holder->program)
                                               : QString("port taken");
        why = QString("Port %1 is held by %2. Close it, then press here to try again.")
                  .arg(service->local_port)
                  .arg(QString::fromStdString(port_holder_text(holder)));
    }
    button->setText(buttonTitle(service) + ": " + state.replace('&', "&&") + ", try again");
    button->setToolTip(why);
}

void TunnelWnd::launch(sshhandler_service *service) {
    auto *button = static_cast<QPushButton *>(service->ui_handle);
    if (launcherForType(service->type) != Launcher::None) {
        launchService(service);
    } else if (const QString address = localAddress(service); !address.isEmpty()) {
        // No program of ours serves this type (SSH, a database, ...): the user's own program
        // connects to the address, so it goes where the user can paste it.
        QGuiApplication::clipboard()->setText(address);
        if (button)
            QToolTip::showText(button->mapToGlobal(button->rect().center()),
                               "Copied " + address + " to the clipboard: connect your program to this address.",
                               button);
    }
    if (button && service->ui_handle == button)
        button->setToolTip(buttonToolTip(service));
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
    if (watched == m_window && event->type() == QEvent::Close) {
        if (!confirmDisconnect()) {
            event->ignore();
            return true;
        }
        WindowClosing();
    }
    return QObject::eventFilter(watched, event);
}
