#pragma once
// The service window: one button per visible service of the backend's service list (type not
// "hidden") and a "disconnect" button. A service button has the backend bind the service's local
// port (unless it was bound at start) and then starts the service's client program.
//
// Main thread only. Talks to the backend through the service list (read; each button is kept in
// its service's ui_handle) and the command block.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <deque>

class QPushButton;
struct sshhandler_service;

class TunnelWnd : public QObject {
    Q_OBJECT
public:
    // The backend is given this many tests of the command block, 10 ms apart, to take a bind.
    static constexpr int BIND_TESTS = 601;
    static constexpr int BIND_TEST_INTERVAL_MS = 10;
    // How long "disconnect" or closing the window lets the backend end the session before exiting.
    // Against a gateway that does not answer the backend's goodbye takes about a second; the rest
    // is for a machine so busy that the teardown itself is slow.
    static constexpr int END_SESSION_WAIT_MS = 5000;

    static TunnelWnd *sharedTunnelWnd();

    // Builds and shows a fresh window from the current service list (closing an open one first).
    TunnelWnd *initWithTunnel();
    // Closes the window without ending the program; presses still waiting for a bind are
    // dropped. Safe when no window is open.
    void killWindow();

    // The action of every button. "disconnect" asks first when local connections are open (so does the
    // close box), posts the quit command, lets the backend end the
    // session (END_SESSION_WAIT_MS at most) and ends the program with status 0. A service button posts the bind
    // command once the block is idle (a VNC rectangle may wait in it), waits (without blocking the event loop) until
    // the backend took it or the tests are used up, then launches when the service listens; one bind is handed over at
    // a time, so presses made meanwhile wait their turn. A "bindonstart" service that listens launches at once. A
    // service that does not listen gets no launch: its button says why (the port's holder, when /proc tells) and tries
    // again when pressed.
    void handleTunnelButton(QObject *sender);

    // A close by the user ends the session as "disconnect" does and the program with status 0.
    void WindowClosing();

    // The open window, or none.
    QWidget *window() const { return m_window; }

    // The command block was just set idle on this thread (a VNC rectangle released): a bind
    // that waits for an idle block is posted now, before a streaming worker takes the block again.
    void commandBlockReleased();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    TunnelWnd();
    void postNextBind();
    // Posts the waiting bind when the block is idle; true once it is posted.
    bool postBindIfIdle();
    void testBind();
    void endSessionAndExit();
    void showListening(sshhandler_service *service);
    // backendTried: the backend took the bind (the port is someone else's), else it did not answer.
    void showNotListening(sshhandler_service *service, bool backendTried);
    // Starts the service's client program; a type without one has its address copied instead.
    void launch(sshhandler_service *service);

    QPointer<QWidget> m_window;
    QPushButton *m_disconnectButton = nullptr;
    std::deque<sshhandler_service *> m_waitingBinds;
    sshhandler_service *m_binding = nullptr; // its bind is posted (or waits for an idle block); launched once taken
    bool m_bindPosted = false;
    int m_bindTests = 0;
    QTimer m_bindTimer;
};
