/*
 * Runs the connect window from pre-filling to the start of the backend. initConnect looks up a
 * system proxy, has the layout computed, builds the widgets and fills them from the settings;
 * handleConnect goes the other way, from the fields to the settings and the start data. The texts
 * in the start data are borrowed pointers, into the settings or into handedOver, so they must stay
 * unchanged while a backend reads them. killWindow detaches the close callback first, which keeps
 * the program's own close apart from the user's, which ends the process.
 */
#include "clients/qt/ConnectWnd.h"

#include "clients/qt/QtGeometry.h"

#include "clients/core/config/bundle.h"
#include "clients/core/config/resconf.h"
#include "clients/core/config/user_settings.h"
#include "clients/core/user/credentials.h"
#include "clients/core/user/user_state.h"
#include "clients/qt/AsciiInput.h"
#include "clients/qt/MainLoop.h"
#include "clients/qt/Seams.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include <charconv>

// The window itself: tells its owner when the user closes it, until told to stop observing.
class ConnectWindow : public QWidget {
public:
    explicit ConnectWindow(std::function<void()> onUserClose)
        : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                               Qt::CustomizeWindowHint),
          m_onUserClose(std::move(onUserClose)) {}
    void stopObserving() { m_onUserClose = nullptr; }

protected:
    void closeEvent(QCloseEvent *event) override {
        if (m_onUserClose)
            m_onUserClose();
        event->accept();
    }

private:
    std::function<void()> m_onUserClose;
};

namespace {

// How long connect waits for an earlier backend to leave before it gives up.
constexpr int previousBackendTimeoutMs = 3000;

// The window's content rectangle, (200, 200) from the screen's lower-left corner.
constexpr double windowX = 200, windowY = 200;

// Reads the number at the start of the text: "443x" gives 443. Null, empty, non-numeric and
// out-of-range text give 0, since from_chars leaves the value untouched on failure.
int leadingNumber(const char *text) {
    int value = 0;
    if (text)
        std::from_chars(text, text + std::strlen(text), value);
    return value;
}

QString settingText(const char *text) {
    return text ? QString::fromLatin1(text) : QString();
}

std::string fieldText(const QLineEdit *field) {
    return field->text().toLatin1().toStdString();
}

// Where each row's text lives in the settings and in the start data.
struct RowTargets {
    char *resconf_settings_struct::*setting;
    const char *sshhandler_start_data_struct::*startData;
};

RowTargets targetsOf(ConnectRowId id) {
    using S = sshhandler_start_data_struct;
    // Each row needs an entry: at() throws std::out_of_range for an id that is missing here.
    static const std::map<ConnectRowId, const char *S::*> targets = {
        {ConnectRowId::username, &S::user},
        {ConnectRowId::servername, &S::host},
        {ConnectRowId::serverport, &S::port},
        {ConnectRowId::domain, &S::domain},
        {ConnectRowId::password, &S::password},
        {ConnectRowId::auth, &S::auth_type},
        {ConnectRowId::auth_data, &S::reserved1},
        {ConnectRowId::proxy_server, &S::proxy_host},
        {ConnectRowId::proxy_port, &S::proxy_port},
        {ConnectRowId::proxy_user, &S::proxy_user},
        {ConnectRowId::proxy_pass, &S::proxy_password},
    };
    return {connect_row_setting(id), targets.at(id)};
}

bool isProxyRow(ConnectRowId id) {
    // Depends on the order of ConnectRowId: the proxy rows must come last, starting with
    // proxy_server.
    return id >= ConnectRowId::proxy_server;
}

} // namespace

ConnectWnd *ConnectWnd::sharedConnectWnd() {
    static ConnectWnd *instance = new ConnectWnd(); // lives as long as the process
    return instance;
}

void ConnectWnd::setProxyDetector(ProxyDetector detector) {
    proxyDetector = std::move(detector);
}

int ConnectWnd::checkForProxyConfigFor(const char *host, int port, std::string &proxyHost, std::string &proxyPort) {
    std::string gateway = host ? host : "";
    std::optional<FoundProxy> found = proxyDetector ? proxyDetector(gateway, port) : detectSystemProxy(gateway, port);
    if (!found)
        return 0;
    proxyHost = found->host;
    proxyPort = found->port;
    return 1;
}

QWidget *ConnectWnd::window() const {
    return cWindow.data();
}

// Null means the row is not shown, which handleConnect takes as the sign to use the stored
// setting.
QLineEdit *ConnectWnd::field(ConnectRowId id) const {
    auto it = fields.find(id);
    return it == fields.end() ? nullptr : it->second;
}

ConnectWnd *ConnectWnd::initConnect() {
    killWindow(); // one window at a time
    // Without loaded settings the window still opens, filled from this default record;
    // handleConnect then returns without connecting, since it needs resconf_settings.
    static resconf_settings_struct defaults;
    const resconf_settings_struct &s = resconf_settings ? *resconf_settings : defaults;

    // Looked up for the configured gateway and before the layout, which depends on the result. A
    // host typed later does not repeat the lookup.
    AutoProxyConfig = checkForProxyConfigFor(s.host, leadingNumber(s.port), AutoProxyHost, AutoProxyPort);

    QPixmap logo;
    std::optional<Size> logoSize;
    if (s.show_logo_bitmap == 1 && logo.load(QString::fromStdString(bundle::resourceDir() + "/logo300.png")))
        logoSize = Size{static_cast<double>(logo.width()), static_cast<double>(logo.height())};
    buildWindow(layout_connect_window(s, AutoProxyConfig == 1, logoSize), logoSize ? &logo : nullptr);

    // The stored password is not put into the field, only the placeholder that stands for it. With
    // a found proxy, its host and port replace the configured ones, and the proxy user and
    // password start empty.
    for (auto &[id, edit] : fields) {
        QString text;
        if (id == ConnectRowId::password)
            text = s.pass ? CONNECT_PASSWORD_PLACEHOLDER : "";
        else if (isProxyRow(id) && AutoProxyConfig == 1)
            text = id == ConnectRowId::proxy_server ? QString::fromStdString(AutoProxyHost)
                   : id == ConnectRowId::proxy_port ? QString::fromStdString(AutoProxyPort)
                                                    : QString();
        else
            text = settingText(s.*targetsOf(id).setting);
        edit->setText(text);
    }
    if (save_data)
        save_data->setChecked(s.save_data != 0);
    if (save_password)
        save_password->setChecked(s.save_password != 0);

    cWindow->show();
    cWindow->raise();
    cWindow->activateWindow();
    return this;
}

void ConnectWnd::buildWindow(const ConnectLayout &layout, const QPixmap *logo) {
    const double H = layout.window.height;
    cWindow = new ConnectWindow([this] { WindowClosing(); });
    cWindow->setObjectName("ConnectWindow");
    cWindow->setWindowTitle("Pelmora");
    cWindow->setAttribute(Qt::WA_DeleteOnClose);
    // Placed by its content rectangle, as the other windows are: move() would place the frame.
    cWindow->setGeometry(onScreen(Rect{windowX, windowY, layout.window.width, H}));
    cWindow->setFixedSize(qRound(layout.window.width), qRound(H));

    if (layout.logo && logo) {
        auto *view = new QLabel(cWindow);
        view->setObjectName("logo");
        view->setPixmap(*logo);
        view->setGeometry(toQtRect(*layout.logo, H));
    }
    fields.clear();
    for (const auto &row : layout.rows) {
        auto *label = new QLabel(row.spec.label, cWindow);
        label->setObjectName(QString(row.spec.name) + "_label");
        label->setTextInteractionFlags(Qt::NoTextInteraction);
        label->setGeometry(toQtRect(row.label, H));
        auto *edit = new QLineEdit(cWindow);
        edit->setObjectName(row.spec.name);
        // Field texts go to the backend and the file as ASCII: other characters are refused as typed.
        edit->setValidator(new AsciiValidator(edit));
        if (row.spec.secure)
            edit->setEchoMode(QLineEdit::Password);
        edit->setGeometry(toQtRect(row.field, H));
        // A screen reader names the field by its row, not just "text".
        label->setBuddy(edit);
        // Strips the label's final colon and any blanks after it: "Port: " becomes "Port".
        edit->setAccessibleName(QString::fromUtf8(row.spec.label).remove(QRegularExpression(":\\s*$")));
        connect(edit, &QLineEdit::returnPressed, this, [this] { handleConnect(); });
        fields[row.spec.id] = edit;
    }
    save_data = nullptr;
    save_password = nullptr;
    if (layout.saveData) {
        save_data = new QCheckBox("save data", cWindow);
        save_data->setObjectName("save_data");
        save_data->setGeometry(toQtRect(*layout.saveData, H));
    }
    if (layout.savePassword) {
        save_password = new QCheckBox("save password", cWindow);
        save_password->setObjectName("save_password");
        save_password->setGeometry(toQtRect(*layout.savePassword, H));
    }
    connect_button = new QPushButton("connect", cWindow);
    connect_button->setObjectName("connect_button");
    connect_button->setGeometry(toQtRect(layout.connect, H));
    connect(connect_button, &QPushButton::clicked, this, [this] { handleConnect(); });
    // The map is sorted by ConnectRowId, so the focus goes to the shown row with the lowest id,
    // whatever the layout's order.
    if (!fields.empty())
        fields.begin()->second->setFocus();
}

// Relies on std::deque: push_back leaves existing elements where they are, so pointers returned
// earlier stay valid. A vector would move its strings when growing, and a short string's
// characters can move with it.
const char *ConnectWnd::keepText(const std::string &text) {
    handedOver.push_back(text);
    return handedOver.back().c_str();
}

void ConnectWnd::handleConnect() {
    // A second click or Return that arrives while the first is still being handled, for instance
    // in the nested event loop of an alert, ends here.
    if (connecting || !cWindow || !resconf_settings)
        return;
    connecting = true;
    // Clears the flag on each way out, so a failed attempt can be repeated from the same window.
    struct Reset {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{connecting};

    // An earlier backend may still read the settings' texts: it must be gone before they change.
    if (!MainLoop::stopRunningBackend(previousBackendTimeoutMs)) {
        seams::showAlert("connection error", "the previous connection is still closing, please try again");
        return;
    }
    sshhandler_start_data_struct *sd = MainLoop::CreateStartData();
    if (!sd)
        return;
    resconf_settings_struct &s = *resconf_settings;

    // Goes through the row specs rather than the visible fields, so hidden rows reach the start
    // data too. Where a setting is replaced, its pointer is read only afterwards, so that the
    // start data gets the new text.
    for (const auto &spec : connect_row_specs()) {
        auto [setting, target] = targetsOf(spec.id);
        QLineEdit *edit = field(spec.id);
        if (!edit) {
            sd->*target = s.*setting; // not shown: the setting, whatever proxy_default_on says
            continue;
        }
        std::string text = fieldText(edit);
        // An empty domain is left out of this connection, but the stored one stays.
        if (spec.id == ConnectRowId::domain) {
            if (!text.empty())
                resconf_replace_text(s.*setting, text.c_str());
            sd->*target = text.empty() ? nullptr : s.*setting;
        } else if (spec.id == ConnectRowId::password) {
            if (text.empty()) {
                sd->*target = nullptr; // connect without, keep the stored one
            } else {
                // With the placeholder untouched, the stored password is handed over as it is;
                // with "abc" typed, "abc" first becomes the stored one.
                if (text != CONNECT_PASSWORD_PLACEHOLDER)
                    resconf_replace_text(s.*setting, text.c_str());
                sd->*target = s.*setting;
            }
        } else if (isProxyRow(spec.id)) {
            // An empty proxy field passes null to the setting as well, unlike domain and password,
            // whose stored text survives an empty field.
            if (text.empty()) {
                resconf_replace_text(s.*setting, nullptr);
                sd->*target = nullptr;
            } else if (AutoProxyConfig == 0) {
                resconf_replace_text(s.*setting, text.c_str());
                sd->*target = s.*setting;
            } else {
                sd->*target = keepText(text); // a found proxy is used, not stored
            }
        } else {
            resconf_replace_text(s.*setting, text.c_str());
            sd->*target = s.*setting;
        }
    }

    // Without its check box save_data keeps its configured value, whereas a missing password box
    // counts as unchecked.
    if (save_data)
        s.save_data = save_data->isChecked() ? 1 : 0;
    s.save_password = save_password && save_password->isChecked() ? 1 : 0;

    std::vector<unsigned char> image;
    // Serialized only after the texts and both flags are set. The passwords are remembered or
    // forgotten only when saving is on and serializing succeeded, but then even if there is no
    // path to write the file to.
    if (s.save_data && resconf_serialize(image) == 0) {
        // A file the user cannot write to only means the settings are not kept.
        if (std::string path = user_state::savedSettingsPath(); !path.empty())
            resconf_write_file_in_place(path, image);
        if (s.save_password)
            resconf_remember_passwords(s);
        else
            resconf_forget_passwords();
    }

    // From here on the backend may read the texts sd points to, so nothing below may change them.
    MainLoop::startBackend(sd);
    // This runs inside a signal of the window's own button or field. WA_DeleteOnClose deletes
    // through deleteLater, so the sender outlives the handler.
    killWindow();
}

void ConnectWnd::killWindow() {
    if (!cWindow)
        return;
    ConnectWindow *window = cWindow;
    cWindow = nullptr;
    // Must precede close(): closeEvent would otherwise call WindowClosing and end the process.
    window->stopObserving();
    window->close(); // deletes itself (WA_DeleteOnClose)
    // These are raw pointers into the window, which is about to be deleted, so field() must not
    // hand them out any more.
    fields.clear();
    save_data = nullptr;
    save_password = nullptr;
    connect_button = nullptr;
}

void ConnectWnd::WindowClosing() {
    seams::exitProcess(0);
}
