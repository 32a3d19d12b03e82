/*
 * Shows the progress of a connection attempt and offers to cancel it. initConnecting builds the
 * window with the text for no step yet, and setStep then rewrites label and title together. The
 * button, Escape and the close box lead to the cancel handler, while killWindow closes silently.
 * On each cancelling path m_window is cleared before the handler runs, so a handler that opens or
 * closes this window does not meet the old one.
 */
#include "clients/qt/ConnectingWnd.h"

#include "clients/qt/QtGeometry.h"
#include "common/sshhandler.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWidget>

#include <cstring>

namespace {

constexpr int WINDOW_WIDTH = 320;

QString windowTitleFor(const QString &stepText) {
    return "Pelmora: connecting (" + stepText + ")";
}

} // namespace

ConnectingWnd *ConnectingWnd::sharedConnectingWnd() {
    static ConnectingWnd *instance = new ConnectingWnd(); // lives as long as the process
    return instance;
}

QWidget *ConnectingWnd::window() const {
    return m_window.data();
}

QString ConnectingWnd::stepText(const char *step, const QString &proxy) {
    // Null is the state before the first announced step, as initConnecting uses it. With the proxy
    // "gw:3128" the proxy step reads "proxy gw:3128", without one just "proxy".
    if (!step)
        return "starting";
    if (std::strcmp(step, SSHHANDLER_STEP_PROXY) == 0)
        return proxy.isEmpty() ? QString("proxy") : "proxy " + proxy;
    if (std::strcmp(step, SSHHANDLER_STEP_TCP) == 0)
        return "TCP connection";
    if (std::strcmp(step, SSHHANDLER_STEP_HANDSHAKE) == 0)
        return "SSH handshake";
    if (std::strcmp(step, SSHHANDLER_STEP_HOSTKEY) == 0)
        return "host key check";
    if (std::strcmp(step, SSHHANDLER_STEP_LOGIN) == 0)
        return "login";
    return QString::fromLatin1(step); // a step this window does not know yet: its name
}

void ConnectingWnd::initConnecting(const QString &host, const QString &port, const QString &proxyHost,
                                   const QString &proxyPort) {
    killWindow();
    m_proxy = proxyHost.isEmpty() ? QString() : proxyHost + ":" + proxyPort;

    auto *window =
        new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window->setObjectName("connectingWindow");
    window->setAttribute(Qt::WA_DeleteOnClose);
    const QString first = stepText(nullptr, m_proxy);
    window->setWindowTitle(windowTitleFor(first));

    auto *target = new QLabel("connecting to " + host + ":" + port + QChar(0x2026), window);
    target->setObjectName("target");
    target->setTextFormat(Qt::PlainText); // host names come from the configuration or the user
    auto *step = new QLabel("step: " + first, window);
    step->setObjectName("step");
    step->setTextFormat(Qt::PlainText);
    auto *cancelButton = new QPushButton("cancel", window);
    cancelButton->setObjectName("cancel_button");
    // Outside a dialog auto-default is off unless set; with it, Return clicks the focused button.
    cancelButton->setAutoDefault(true);
    connect(cancelButton, &QPushButton::clicked, this, &ConnectingWnd::cancel);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    connect(escape, &QShortcut::activated, this, &ConnectingWnd::cancel);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton);
    auto *layout = new QVBoxLayout(window);
    layout->addWidget(target);
    layout->addWidget(step);
    layout->addLayout(buttons);
    // The height is taken once the layout is filled; earlier the size hint would not count the
    // rows.
    window->setFixedSize(WINDOW_WIDTH, window->sizeHint().height());

    // Centred: the described windows sit at (200, 200) from the lower-left corner.
    QRect frame(QPoint(0, 0), window->size());
    // Reckoned from the content size, as the frame is not known before the window is shown.
    frame.moveCenter(availableScreenArea(nullptr).center());
    window->move(frame.topLeft());

    m_window = window;
    m_step = step;
    window->installEventFilter(this);
    window->show();
    window->raise();
    cancelButton->setFocus();
}

void ConnectingWnd::setStep(const char *step) {
    if (!m_window || !m_step)
        return;
    const QString text = stepText(step, m_proxy);
    m_step->setText("step: " + text);
    m_window->setWindowTitle(windowTitleFor(text));
}

void ConnectingWnd::killWindow() {
    if (!m_window)
        return;
    QWidget *window = m_window;
    window->removeEventFilter(this); // only the user's close cancels
    // Cleared before close(), so setStep and window() no longer reach a window that is about to
    // delete itself.
    m_window = nullptr;
    m_step = nullptr;
    window->close();
}

void ConnectingWnd::cancel() {
    // Closing first also removes the event filter, so the handler runs once and not again for the
    // close event.
    killWindow();
    if (m_onCancel)
        m_onCancel();
}

bool ConnectingWnd::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_window && event->type() == QEvent::Close) {
        // The close box is the same as "cancel"; the window closes on its own afterwards.
        QWidget *window = m_window;
        // killWindow would call close() on a window that is already closing, so only the tracking
        // is undone here.
        window->removeEventFilter(this);
        m_window = nullptr;
        m_step = nullptr;
        if (m_onCancel)
            m_onCancel();
    }
    // The base returns false, so the close event goes on to the window, which then deletes itself.
    return QObject::eventFilter(watched, event);
}
