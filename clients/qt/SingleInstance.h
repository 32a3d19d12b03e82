#pragma once
// One client per user and desktop: a second start hands over to the running one, which raises
// its window, and ends. The running client listens on a local socket in the user's private
// runtime folder, named after the desktop (the display), so other users and other desktops of
// the same user are not affected.
#include <QObject>
#include <QString>

class QLocalServer;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The socket's path for this user and desktop; empty without a private runtime folder.
    static QString socketPath();

    // True when a client already listens at path and was asked to raise its window.
    static bool askRunningToRaise(const QString &path, int timeoutMs = 2000);

    // Listens at path (a stale socket of an ended client is replaced); false when that fails.
    // Every request raises the application's visible windows.
    bool listen(const QString &path);

private:
    void serveRequest();
    QLocalServer *m_server = nullptr;
};

// Raises and activates every visible top-level window of the application.
void raiseVisibleWindows();
