#pragma once
// The connecting indicator: from "connect" until the next window (authentication, services or an
// alert) it says where the client connects to and which step it waits for, and offers "cancel".
// A small window of its own, centred on the screen, so the connect, authentication and service
// windows keep their places. One shared instance; main thread only.
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QLabel;
class QPushButton;
class QWidget;

class ConnectingWnd : public QObject {
    Q_OBJECT
public:
    static ConnectingWnd *sharedConnectingWnd();

    // Builds and shows a fresh window for the gateway (and the proxy, when one is used; empty
    // otherwise). Replaces an open one.
    void initConnecting(const QString &host, const QString &port, const QString &proxyHost, const QString &proxyPort);
    // Shows the step the backend announced (its SSHHANDLER_STEP_ name). Ignored without a window.
    void setStep(const char *step);
    // Closes the window without cancelling; safe when none is open.
    void killWindow();

    // What "cancel" and the window's close box do; MainLoop sets it.
    void setCancelHandler(std::function<void()> handler) { m_onCancel = std::move(handler); }

    // The open window, or none.
    QWidget *window() const;
    // The text the window shows for a step name.
    static QString stepText(const char *step, const QString &proxy);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    ConnectingWnd() = default;
    void cancel();

    QPointer<QWidget> m_window;
    QPointer<QLabel> m_step;
    QString m_proxy; // "host:port" of the proxy, empty without one
    std::function<void()> m_onCancel;
};
