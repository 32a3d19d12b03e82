#pragma once
// The connect window: the connection settings the configuration chooses to show, pre-filled from
// resconf_settings and the system proxy; "connect" (or Return in a field) copies them back,
// saves the configuration when asked and starts the backend. Main thread only.
#include "clients/core/layout/connect_layout.h"
#include "clients/qt/SystemProxy.h"

#include <QObject>
#include <QPointer>

#include <deque>
#include <functional>
#include <map>
#include <string>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QWidget;
class ConnectWindow;

// Shown in the password field instead of a stored password; left as it is, it means "keep it".
inline constexpr const char *CONNECT_PASSWORD_PLACEHOLDER = "-7-8-9-6-1-8";

class ConnectWnd : public QObject {
    Q_OBJECT
public:
    static ConnectWnd *sharedConnectWnd();

    // 1 and the found proxy's host and port when the system sends "https://host:port" through an
    // HTTP proxy; 0 with the places untouched otherwise.
    int checkForProxyConfigFor(const char *host, int port, std::string &proxyHost, std::string &proxyPort);
    // Copies the fields into the settings and a start data record, saves, starts the backend.
    void handleConnect();
    // Closes the window without ending the program; does nothing when none is open.
    void killWindow();
    // The user closed the window: the program ends with status 0.
    void WindowClosing();
    // Builds and shows a fresh window from the current settings.
    ConnectWnd *initConnect();

    // The open window, or none.
    QWidget *window() const;
    int autoProxyConfig() const { return AutoProxyConfig; }

    // How the system proxy is looked up; tests replace it (none restores detectSystemProxy).
    using ProxyDetector = std::function<std::optional<FoundProxy>(const std::string &host, int port)>;
    void setProxyDetector(ProxyDetector detector);

private:
    ConnectWnd() = default;
    QLineEdit *field(ConnectRowId id) const;
    void buildWindow(const ConnectLayout &layout, const QPixmap *logo);
    const char *keepText(const std::string &text);

    QPointer<ConnectWindow> cWindow;
    QPushButton *connect_button = nullptr;
    std::map<ConnectRowId, QLineEdit *> fields; // the rows shown
    QCheckBox *save_data = nullptr;
    QCheckBox *save_password = nullptr;
    int AutoProxyConfig = 0;
    std::string AutoProxyHost;
    std::string AutoProxyPort;
    ProxyDetector proxyDetector;
    bool connecting = false;
    // Texts handed to a backend that the settings do not hold (a found proxy); kept for the
    // process's life, since a backend reads them while it runs.
    std::deque<std::string> handedOver;
};
