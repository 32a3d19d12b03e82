#include "clients/qt/SingleInstance.h"

#include "clients/core/user/user_dirs.h"

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

#include <cstdlib>

namespace {

constexpr char kRaise[] = "raise\n";

// The display's name as part of a file name: ":0" or "wayland-0" -> "0" / "wayland-0".
QString desktopName() {
    QString name = QString::fromLocal8Bit(std::getenv("WAYLAND_DISPLAY"));
    if (name.isEmpty())
        name = QString::fromLocal8Bit(std::getenv("DISPLAY"));
    QString safe;
    for (QChar c : name)
        if (c.isLetterOrNumber() || c == '-' || c == '.' || c == '_')
            safe += c;
    return safe.isEmpty() ? QString("default") : safe;
}

} // namespace

QString SingleInstance::socketPath() {
    const std::string dir = user_dirs::ensurePrivateDir(user_dirs::runtimeDir());
    if (dir.empty())
        return {};
    return QString::fromStdString(dir) + "/instance-" + desktopName();
}

bool SingleInstance::askRunningToRaise(const QString &path, int timeoutMs) {
    if (path.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(kRaise);
    socket.waitForBytesWritten(timeoutMs);
    // The answer says the request was taken; a client that hangs does not hold this one up.
    socket.waitForReadyRead(timeoutMs);
    return true;
}

bool SingleInstance::listen(const QString &path) {
    if (path.isEmpty())
        return false;
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        // Nobody answered there (askRunningToRaise came first): the socket of a client that ended.
        QLocalServer::removeServer(path);
        if (!m_server->listen(path))
            return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::serveRequest);
    return true;
}

void SingleInstance::serveRequest() {
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, socket, [socket] {
            // Only the one request is known; anything else (or more of it) is dropped.
            const QByteArray line = socket->readLine(64);
            if (line == kRaise) {
                raiseVisibleWindows();
                socket->write("ok\n");
            }
            socket->disconnectFromServer();
        });
    }
}

void raiseVisibleWindows() {
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (!window->isVisible())
            continue;
        if (window->isMinimized())
            window->showNormal();
        window->raise();
        window->activateWindow();
    }
}
