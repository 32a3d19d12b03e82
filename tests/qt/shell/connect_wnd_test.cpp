// The connect window: layout by flags, what connect writes, the placeholder password, found
// proxies, saving, Return and closing.
#include "clients/core/layout/geometry.h"
#include "clients/qt/ConnectWnd.h"
#include "clients/qt/MainLoop.h"
#include "clients/qt/QtGeometry.h"
#include "common/runtime/runtime.h"
#include "shell_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <memory>

using namespace shelltest;

namespace {

// Stand-ins for a management thread that still runs when connect is pressed.
std::atomic<bool> releaseStubborn{false};
// Ends when a command is posted, without looking at which one; the test that uses it checks the
// command itself. A failed sleep also ends the loop.
void *backendThatQuits(void *) {
    while (sshhandler_command_state() != SSHHANDLER_CMDSTATE_POSTED)
        if (!sshhandler_sleep_ms(1))
            break;
    return nullptr;
}
// Does not look at the command block at all, so a posted quit has no effect. It runs until
// releaseStubborn is set or a sleep fails, and a test that starts it has to set the flag and wait
// for the thread.
void *backendThatIgnoresQuit(void *) {
    while (!releaseStubborn.load())
        if (!sshhandler_sleep_ms(1))
            break;
    return nullptr;
}

// "name x y w h; ..." in the description's coordinates.
std::map<QString, Rect> parseRects(const QString &spec) {
    // Turns "connect_button 70 0 160 30" into an entry for connect_button with Rect{70, 0, 160,
    // 30}. Each piece needs a name and four numbers parted by single spaces. The map sorts by
    // name, so the order in the text does not matter.
    std::map<QString, Rect> out;
    // Empty pieces are dropped, so a semicolon at the very end of the text does no harm.
    for (const QString &item : spec.split(';', Qt::SkipEmptyParts)) {
        QStringList p = item.trimmed().split(' ');
        out[p[0]] = Rect{p[1].toDouble(), p[2].toDouble(), p[3].toDouble(), p[4].toDouble()};
    }
    return out;
}

// Every named control of the window with its rectangle in the description's coordinates.
std::map<QString, Rect> controlRects(QWidget *window) {
    std::map<QString, Rect> out;
    // The same function flips in either direction when given the window's height. A field 22 high
    // whose top is at 5 in a window 89 high comes out at y = 89 - 5 - 22 = 62.
    const double h = window->height();
    // Direct children only, so that widgets which Qt creates inside a control do not appear in the
    // result. Unnamed ones are passed over below.
    for (QWidget *w : window->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (w->objectName().isEmpty())
            continue;
        QRect g = w->geometry();
        out[w->objectName()] = toTopLeft(Rect{double(g.x()), double(g.y()), double(g.width()), double(g.height())}, h);
    }
    return out;
}

// Both sides of the layout check go through this, so a failure prints names and numbers. The map's
// sorted order makes equal layouts give equal text.
QString describe(const std::map<QString, Rect> &rects) {
    QString out;
    for (const auto &[name, r] : rects)
        out += QString("%1 %2 %3 %4 %5; ").arg(name).arg(r.x).arg(r.y).arg(r.width).arg(r.height);
    return out;
}

// Rows of the usual label and field pair at height y.
QString row(const QString &name, int y) {
    // row("password", 62) gives "password_label 10 62 130 22; password 140 62 150 22;". The
    // closing semicolon lets rows be joined with + and a last control be added behind them.
    return QString("%1_label 10 %2 130 22; %1 140 %2 150 22;").arg(name).arg(y);
}

} // namespace

// Each test prepares settings through the fixture, opens the window with initConnect, edits fields
// by object name and presses the button. The results are then read from three places: the start
// data the fixture recorded, the settings in memory, and the saved file or credential store. The
// settings must be in place before initConnect, since that is when the window decides its rows and
// fills its fields.
class ConnectWndTest : public QObject {
    Q_OBJECT
    std::unique_ptr<ShellFixture> fx;
    // One shared object for the whole run. It outlives each test's fixture, while the window
    // inside it is built anew by each initConnect.
    ConnectWnd *wnd = ConnectWnd::sharedConnectWnd();

    // Needs an open window, and gives null for a row that is not shown. Connecting closes the
    // window, so a field has to be looked up again after the next initConnect.
    QLineEdit *edit(const char *name) { return wnd->window()->findChild<QLineEdit *>(name); }
    QCheckBox *box(const char *name) { return wnd->window()->findChild<QCheckBox *>(name); }
    // Goes through the real button, so the test covers the same path as a user's click.
    void connectNow() { QTest::mouseClick(wnd->window()->findChild<QPushButton *>("connect_button"), Qt::LeftButton); }
    // Null when no start was recorded, which lets a test tell "not started" from "started with
    // empty data".
    sshhandler_start_data_struct *lastStart() { return fx->started.empty() ? nullptr : fx->started.back(); }
    // Writes to the current global settings, so it belongs after freshSettings and before
    // initConnect. The member pointer lets the table-driven test choose the field at run time.
    void set(char *resconf_settings_struct::*field, const char *value) {
        resconf_replace_text(resconf_settings->*field, value);
    }
    void found(const char *host, const char *port) {
        // The lambda copies the pointers and not the text, so host and port must outlive the
        // detector. The callers pass literals.
        wnd->setProxyDetector([=](const std::string &, int) { return FoundProxy{host, port}; });
    }

private slots:
    // A new fixture for each test and each data row, so recorded starts, exits, alerts and stored
    // secrets begin empty.
    void init() { fx = std::make_unique<ShellFixture>(); }
    void cleanup() { fx.reset(); }

    // The heights follow one sum: 35 for the button, 27 for each row, then the logo. Password plus
    // check box gives 35 + 2 x 27 = 89, and eleven rows give 35 + 11 x 27 = 332. Both check boxes
    // share a row. Fresh settings show the save data box, so rows that do not want it switch it
    // off.
    void layoutByFlags_data() {
        QTest::addColumn<QStringList>("flags");
        QTest::addColumn<QSize>("logo");
        QTest::addColumn<bool>("proxyFound");
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QString>("rects");
        QTest::newRow("nothing but the button") << QStringList{"show_save_data_check=0"} << QSize() << false
                                                << QSize(300, 35) << "connect_button 70 0 160 30";
        QTest::newRow("password and save data")
            << QStringList{"show_password_box=1"} << QSize() << false << QSize(300, 89)
            << row("password", 62) + "save_data 140 35 150 27; connect_button 70 0 160 30";
        // Still 62 high: the second check box takes the place at x = 140 and the first moves left
        // to 30.
        QTest::newRow("both check boxes")
            << QStringList{"show_save_password_check=1"} << QSize() << false << QSize(300, 62)
            << "save_data 30 35 150 27; save_password 140 35 150 27; connect_button 70 0 160 30";
        QTest::newRow("save password alone")
            << QStringList{"show_save_data_check=0", "show_save_password_check=1"} << QSize() << false << QSize(300, 62)
            << "save_password 140 35 150 27; connect_button 70 0 160 30";
        QTest::newRow("every row, top down")
            << QStringList{"show_username_box=1", "show_servername_box=1", "show_serverport_box=1",
                           "show_domain_box=1",   "show_password_box=1",   "show_auth_radio=1",
                           "show_auth_data=1",    "show_proxy_settings=1", "show_save_data_check=0"}
            << QSize() << false << QSize(300, 332)
            << row("username", 305) + row("servername", 278) + row("serverport", 251) + row("domain", 224) +
                   row("password", 197) + row("auth", 170) + row("auth_data", 143) + row("proxy_server", 116) +
                   row("proxy_port", 89) + row("proxy_user", 62) + row("proxy_pass", 35) + "connect_button 70 0 160 30";
        // The proxy rows come from the found proxy alone, as show_proxy_settings is not set here:
        // 35 + 5 x 27 = 170.
        QTest::newRow("a found proxy shows the proxy rows")
            << QStringList{"show_save_data_check=0", "show_username_box=1"} << QSize() << true << QSize(300, 170)
            << row("username", 143) + row("proxy_server", 116) + row("proxy_port", 89) + row("proxy_user", 62) +
                   row("proxy_pass", 35) + "connect_button 70 0 160 30";
        QTest::newRow("logo on top") << QStringList{"show_logo_bitmap=1", "show_username_box=1"} << QSize(300, 60)
                                     << false << QSize(300, 149)
                                     << "logo 0 89 300 60; " + row("username", 62) +
                                            "save_data 140 35 150 27; connect_button 70 0 160 30";
        // The window takes the logo's width of 400, and the button is centred in it: (400 - 160) /
        // 2 = 120. The field rows keep their place at the left.
        QTest::newRow("a wide logo widens the window")
            << QStringList{"show_logo_bitmap=1", "show_username_box=1", "show_save_data_check=0"} << QSize(400, 50)
            << false << QSize(400, 112) << "logo 0 62 400 50; " + row("username", 35) + "connect_button 120 0 160 30";
        // A logo narrower than the window leaves the width at 300 and is centred: (300 - 100) / 2
        // = 100.
        QTest::newRow("a narrow logo is centred")
            << QStringList{"show_logo_bitmap=1", "show_save_data_check=0"} << QSize(100, 40) << false << QSize(300, 75)
            << "logo 100 35 100 40; connect_button 70 0 160 30";
        QTest::newRow("show_logo_bitmap 2 shows no logo")
            << QStringList{"show_logo_bitmap=2", "show_save_data_check=0"} << QSize(300, 60) << false << QSize(300, 35)
            << "connect_button 70 0 160 30";
    }
    void layoutByFlags() {
        QFETCH(QStringList, flags);
        QFETCH(QSize, logo);
        QFETCH(bool, proxyFound);
        QFETCH(QSize, window);
        QFETCH(QString, rects);
        // Flags are applied on top of fresh settings as "name=value", so a row lists just what
        // differs from the defaults.
        auto &s = fx->freshSettings();
        for (const QString &f : flags)
            setFlag(s, f.section('=', 0, 0).toStdString(), uint16_t(f.section('=', 1).toUInt()));
        // The default QSize is not valid and means that no logo file is written.
        if (logo.isValid())
            fx->writeLogo(logo.width(), logo.height());
        if (proxyFound)
            found("10.1.2.3", "443");
        wnd->initConnect();
        QWidget *w = wnd->window();
        QVERIFY(w);
        QCOMPARE(w->size(), window);
        // Placed by its content at (200, 200), as the other windows are, not by its frame.
        QCOMPARE(w->geometry(), onScreen(Rect{200, 200, double(window.width()), double(window.height())}));
        QCOMPARE(w->windowTitle(), QString("Pelmora"));
        // Compares the full set of named controls, so an extra control fails the test just as a
        // missing or misplaced one does.
        QCOMPARE(describe(controlRects(w)), describe(parseRects(rects)));
    }

    void labelsAndPrefill() {
        auto &s = fx->freshSettings();
        for (const char *f : {"show_username_box", "show_servername_box", "show_serverport_box", "show_domain_box",
                              "show_password_box", "show_auth_radio", "show_auth_data", "show_proxy_settings"})
            setFlag(s, f, 1);
        set(&resconf_settings_struct::user, "alice");
        set(&resconf_settings_struct::host, "gw");
        set(&resconf_settings_struct::port, "2222");
        set(&resconf_settings_struct::key, "kdata");
        set(&resconf_settings_struct::proxy_user, "pu");
        set(&resconf_settings_struct::proxy_pass, "pp");
        wnd->initConnect();
        const std::map<QString, QString> labels = {
            {"username_label", "username"},        {"servername_label", "server"},
            {"serverport_label", "port"},          {"domain_label", "domain"},
            {"password_label", "password"},        {"auth_label", "auth type"},
            {"auth_data_label", "auth data"},      {"proxy_server_label", "proxy server"},
            {"proxy_port_label", "proxy port"},    {"proxy_user_label", "proxy username"},
            {"proxy_pass_label", "proxy password"}};
        for (const auto &[name, text] : labels) {
            auto *label = wnd->window()->findChild<QLabel *>(name);
            QVERIFY2(label, qPrintable(name));
            QCOMPARE(label->text(), text);
        }
        QCOMPARE(edit("username")->text(), QString("alice"));
        QCOMPARE(edit("serverport")->text(), QString("2222"));
        QCOMPARE(edit("auth_data")->text(), QString("kdata"));
        // The domain setting was not given, so a null setting has to show as an empty field.
        QCOMPARE(edit("domain")->text(), QString());
        QCOMPARE(edit("password")->text(), QString()); // no stored password: empty
        QCOMPARE(edit("proxy_user")->text(), QString("pu"));
        QCOMPARE(edit("proxy_pass")->text(), QString("pp"));
        QCOMPARE(edit("password")->echoMode(), QLineEdit::Password);
        QCOMPARE(edit("proxy_pass")->echoMode(), QLineEdit::Password);
        QCOMPARE(edit("username")->echoMode(), QLineEdit::Normal);
        QVERIFY(box("save_data")->isChecked());
    }

    // Rows without an empty check: the text goes to the start data and the setting, even empty.
    void plainRowsReplaceTheSetting_data() {
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        for (auto [flag, field] : {std::pair{"show_username_box", "username"},
                                   {"show_servername_box", "servername"},
                                   {"show_serverport_box", "serverport"},
                                   {"show_auth_radio", "auth"},
                                   {"show_auth_data", "auth_data"}}) {
            // Each field gets two rows, typed and emptied, since an empty text must be written too
            // instead of leaving the old value.
            QTest::newRow(qPrintable(QString(field) + " typed")) << flag << field << "typed-value";
            QTest::newRow(qPrintable(QString(field) + " emptied")) << flag << field << "";
        }
    }
    void plainRowsReplaceTheSetting() {
        QFETCH(QString, flag);
        QFETCH(QString, field);
        QFETCH(QString, typed);
        using R = resconf_settings_struct;
        using S = sshhandler_start_data_struct;
        // Joins each field name to the setting it writes and the start data member it feeds. The
        // names differ in places: auth_data goes to the key setting and to reserved1.
        const std::map<QString, std::pair<char * R::*, const char *S::*>> fields = {
            {"username", {&R::user, &S::user}},
            {"servername", {&R::host, &S::host}},
            {"serverport", {&R::port, &S::port}},
            {"auth", {&R::auth, &S::auth_type}},
            {"auth_data", {&R::key, &S::reserved1}}};
        auto [setting, target] = fields.at(field);
        auto &s = fx->freshSettings();
        setFlag(s, flag.toStdString(), 1);
        set(setting, "old");
        wnd->initConnect();
        QCOMPARE(edit(qPrintable(field))->text(), QString("old"));
        edit(qPrintable(field))->setText(typed);
        connectNow();
        QCOMPARE(fx->started.size(), size_t(1));
        // Checked apart from the text, because a null pointer would also turn into an empty
        // QString and so pass as "emptied".
        QVERIFY(resconf_settings->*setting);
        QCOMPARE(QString(resconf_settings->*setting), typed);
        // Both are C strings, so this compares text; it does not show whether they share memory.
        QCOMPARE(lastStart()->*target, resconf_settings->*setting);
        QVERIFY(!wnd->window()); // the window closed itself
        QVERIFY(fx->exits.empty());
    }

    void hiddenRowsTakeTheSettings() {
        auto &s = fx->freshSettings();
        set(&resconf_settings_struct::user, "u");
        set(&resconf_settings_struct::key, "k");
        set(&resconf_settings_struct::pass, "p");
        set(&resconf_settings_struct::domain, "d");
        set(&resconf_settings_struct::proxy_server, "proxy");
        set(&resconf_settings_struct::proxy_port, "3128");
        // With the default switched off, the proxy still has to reach the start data.
        s.proxy_default_on = 0; // hidden proxy rows hand the proxy on anyway
        wnd->initConnect();
        connectNow();
        auto *sd = lastStart();
        QVERIFY(sd);
        QCOMPARE(sd->user, resconf_settings->user);
        QCOMPARE(sd->reserved1, resconf_settings->key);
        QCOMPARE(sd->password, resconf_settings->pass);
        QCOMPARE(sd->domain, resconf_settings->domain);
        QCOMPARE(sd->proxy_host, resconf_settings->proxy_server);
        QCOMPARE(sd->proxy_port, resconf_settings->proxy_port);
        QVERIFY(sd->callback == &MainLoopBackendCallback);
    }

    // An emptied domain differs from the plain rows: this run gets null, but the stored domain
    // survives and fills the field of the next window. Typing a new one replaces both.
    void domainEmptyKeepsTheStoredOne() {
        auto &s = fx->freshSettings();
        s.show_domain_box = 1;
        set(&resconf_settings_struct::domain, "CORP");
        wnd->initConnect();
        edit("domain")->clear();
        connectNow();
        QCOMPARE(lastStart()->domain, nullptr);
        QCOMPARE(resconf_settings->domain, "CORP");

        wnd->initConnect();
        QCOMPARE(edit("domain")->text(), QString("CORP"));
        edit("domain")->setText("LAB");
        connectNow();
        QCOMPARE(lastStart()->domain, "LAB");
        QCOMPARE(resconf_settings->domain, "LAB");
    }

    // Three connects in a row on the same settings, each building on the last: "stored" is handed
    // on untouched, "typed" replaces it, and the emptied field of the third gives null while
    // "typed" stays in the settings.
    void placeholderPassword() {
        auto &s = fx->freshSettings();
        s.show_password_box = 1;
        set(&resconf_settings_struct::pass, "stored");
        wnd->initConnect();
        // The field shows a fixed text and not the stored password, so neither the password nor
        // its length can be read from the window.
        QCOMPARE(edit("password")->text(), QString(CONNECT_PASSWORD_PLACEHOLDER));
        QCOMPARE(edit("password")->text().size(), 12);
        connectNow(); // untouched: the stored password
        QCOMPARE(lastStart()->password, "stored");

        wnd->initConnect();
        // Without clearing first, the keys would be added to the placeholder already in the field.
        edit("password")->clear();
        QTest::keyClicks(edit("password"), "typed");
        connectNow(); // typed: replaces it
        QCOMPARE(lastStart()->password, "typed");
        QCOMPARE(resconf_settings->pass, "typed");

        wnd->initConnect();
        edit("password")->clear();
        connectNow(); // emptied: none for this run, the stored one kept
        QCOMPARE(lastStart()->password, nullptr);
        QCOMPARE(resconf_settings->pass, "typed");
    }

    void configuredProxyRows() {
        auto &s = fx->freshSettings();
        s.show_proxy_settings = 1;
        set(&resconf_settings_struct::proxy_server, "old-proxy");
        set(&resconf_settings_struct::proxy_user, "old-user");
        wnd->initConnect();
        // 0 means that the proxy rows come from the settings, so edits to server and port are
        // written back. A found proxy gives 1 and is not written back.
        QCOMPARE(wnd->autoProxyConfig(), 0);
        edit("proxy_server")->setText("new-proxy");
        edit("proxy_port")->setText("8080");
        edit("proxy_user")->clear();
        connectNow();
        auto *sd = lastStart();
        QCOMPARE(sd->proxy_host, "new-proxy");
        QCOMPARE(resconf_settings->proxy_server, "new-proxy");
        QCOMPARE(sd->proxy_port, "8080");
        QCOMPARE(resconf_settings->proxy_port, "8080");
        QCOMPARE(sd->proxy_user, nullptr);
        QCOMPARE(resconf_settings->proxy_user, nullptr); // an empty row clears the setting
        // The proxy password was not set and its row was left empty, so null is handed on and not
        // an empty string.
        QCOMPARE(sd->proxy_password, nullptr);
    }

    void foundProxyIsUsedButNotStored() {
        auto &s = fx->freshSettings();
        set(&resconf_settings_struct::host, "gw.example");
        set(&resconf_settings_struct::port, "2222");
        set(&resconf_settings_struct::proxy_server, "configured-proxy");
        set(&resconf_settings_struct::proxy_user, "pu");
        set(&resconf_settings_struct::proxy_pass, "pp");
        std::string askedHost;
        int askedPort = -1;
        // Refers to local variables, so it must be asked within this test; initConnect does that.
        wnd->setProxyDetector([&](const std::string &host, int port) {
            askedHost = host;
            askedPort = port;
            return FoundProxy{"10.1.2.3", "443"};
        });
        s.save_data = 1;
        wnd->initConnect();
        QCOMPARE(askedHost, std::string("gw.example"));
        // The port setting is text, and the detector receives it as a number.
        QCOMPARE(askedPort, 2222);
        QCOMPARE(wnd->autoProxyConfig(), 1);
        QCOMPARE(edit("proxy_server")->text(), QString("10.1.2.3"));
        QCOMPARE(edit("proxy_port")->text(), QString("443"));
        // The configured user and password belong to the other proxy, so they are not filled in
        // beside the found one.
        QCOMPARE(edit("proxy_user")->text(), QString());
        QCOMPARE(edit("proxy_pass")->text(), QString());
        connectNow();
        auto *sd = lastStart();
        QCOMPARE(sd->proxy_host, "10.1.2.3");
        QCOMPARE(sd->proxy_port, "443");
        QCOMPARE(sd->proxy_user, nullptr);
        QCOMPARE(sd->proxy_password, nullptr);
        // Server and port keep their settings even though saving is on, while the user and
        // password rows still follow the usual rule that an empty row clears the setting.
        QCOMPARE(resconf_settings->proxy_server, "configured-proxy"); // not stored
        QCOMPARE(resconf_settings->proxy_port, nullptr);
        QCOMPARE(resconf_settings->proxy_user, nullptr); // emptied rows clear the setting
        QCOMPARE(resconf_settings->proxy_pass, nullptr);
    }

    void portForDetectionIsItsLeadingNumber_data() {
        QTest::addColumn<QString>("port");
        QTest::addColumn<int>("asked");
        QTest::newRow("decimal") << "443" << 443;
        QTest::newRow("absent") << QString() << 0;
        QTest::newRow("not a number") << "ssh" << 0;
    }
    void portForDetectionIsItsLeadingNumber() {
        QFETCH(QString, port);
        QFETCH(int, asked);
        fx->freshSettings();
        // A null QString stands for a setting that is left out altogether, which is a different
        // case from an empty text.
        if (!port.isNull())
            set(&resconf_settings_struct::port, qPrintable(port));
        // -1 is not among the expected values, so a detector that was not asked at all fails the
        // comparison too.
        int seen = -1;
        wnd->setProxyDetector([&](const std::string &, int p) {
            seen = p;
            return std::nullopt;
        });
        wnd->initConnect();
        QCOMPARE(seen, asked);
    }

    void saveDataWritesTheFileAndRemembersPasswords() {
        auto &s = fx->freshSettings();
        s.show_username_box = 1;
        s.show_password_box = 1;
        s.show_save_password_check = 1;
        set(&resconf_settings_struct::host, "gw");
        wnd->initConnect();
        edit("username")->setText("alice");
        edit("password")->setText("pw");
        box("save_data")->setChecked(true);
        box("save_password")->setChecked(true);
        connectNow();
        std::string file = fx->resourceDir() + "/resconf";
        QVERIFY(std::filesystem::exists(file));
        QCOMPARE(resconf_settings->save_password, 1);
        // The key is built from the settings as they stand after connect, when the user name typed
        // in the window is already in them.
        QCOMPARE(fx->store.secrets[resconf_credential_key(*resconf_settings, "pass")], std::string("pw"));
        // No proxy password was given, so no entry may appear for it.
        QCOMPARE(fx->store.secrets.count(resconf_credential_key(*resconf_settings, "proxy_pass")), size_t(0));

        // The file holds the settings but never the password; the store gives it back.
        QCOMPARE(resconf_load(nullptr, 0, file.c_str()), 1);
        QCOMPARE(resconf_settings->user, "alice");
        QCOMPARE(resconf_settings->pass, "pw");
        // Loading the same file again without a store shows where the password came from: the user
        // name would still load, but the password is now null.
        resconf_set_credential_store(nullptr);
        QCOMPARE(resconf_load(nullptr, 0, file.c_str()), 1);
        QCOMPARE(resconf_settings->pass, nullptr);
    }

    void saveDataOffLeavesFileAndStoreAlone() {
        auto &s = fx->freshSettings();
        s.show_username_box = 1;
        set(&resconf_settings_struct::user, "alice");
        // Two entries, one unrelated and one for this very gateway, so that a later count of two
        // shows that neither was removed and none was added.
        fx->store.secrets["unrelated"] = "x";
        fx->store.secrets[resconf_credential_key(s, "pass")] = "kept";
        wnd->initConnect();
        box("save_data")->setChecked(false);
        edit("username")->setText("bob");
        connectNow();
        // The box's state itself is kept in the settings in memory, although nothing goes to the
        // file.
        QCOMPARE(resconf_settings->save_data, 0);
        QCOMPARE(resconf_settings->user, "bob"); // in memory it changed
        QVERIFY(!std::filesystem::exists(fx->resourceDir() + "/resconf"));
        QCOMPARE(fx->store.secrets.size(), size_t(2));
    }

    void hiddenSavePasswordForgetsSavedOnes() {
        auto &s = fx->freshSettings();
        s.save_password = 1; // from an earlier run; the box is not shown now
        set(&resconf_settings_struct::pass, "old");
        fx->store.secrets[resconf_credential_key(s, "pass")] = "old";
        fx->store.secrets["pass bob@other-gateway:22"] = "older"; // saved for another gateway
        wnd->initConnect();
        // A box that is not shown counts as not ticked, so the flag from the earlier run is
        // cleared on connect.
        QVERIFY(!box("save_password"));
        connectNow();
        QCOMPARE(resconf_settings->save_password, 0);
        QVERIFY(fx->store.secrets.empty()); // every saved password goes, not only this gateway's
        // Hiding the password box does not stop the settings file from being written; the save
        // data box is still on.
        QVERIFY(std::filesystem::exists(fx->resourceDir() + "/resconf"));
    }

    void returnInAnyFieldConnects() {
        auto &s = fx->freshSettings();
        s.show_username_box = 1;
        s.show_password_box = 1;
        wnd->initConnect();
        // The first connect closes the window, so the second key needs a new one. Return is tried
        // in one field and the keypad's Enter in another.
        QTest::keyClick(edit("password"), Qt::Key_Return);
        QCOMPARE(fx->started.size(), size_t(1));
        wnd->initConnect();
        QTest::keyClick(edit("username"), Qt::Key_Enter);
        QCOMPARE(fx->started.size(), size_t(2));
    }

    void fieldsTakeAsciiOnly() {
        auto &s = fx->freshSettings();
        s.show_username_box = 1;
        wnd->initConnect();
        edit("username")->clear();
        QTest::keyClicks(edit("username"), "j");
        // The event carries its text with it, so the field receives a key press whose text is
        // outside ASCII, between two ordinary ones.
        QTest::sendKeyEvent(QTest::Click, edit("username"), Qt::Key_unknown, QString::fromUtf8("\u00f6"),
                            Qt::NoModifier);
        QTest::keyClicks(edit("username"), "rg");
        QCOMPARE(edit("username")->text(), QString("jrg"));
        edit("username")->insert(QString::fromUtf8("\u00e9t\u00e9")); // a paste goes through the same check
        // The paste is refused as a whole: the plain t between the two accented letters does not
        // get in either.
        QCOMPARE(edit("username")->text(), QString("jrg"));
    }

    void closingEndsTheProgramButKillWindowDoesNot() {
        fx->freshSettings();
        wnd->initConnect();
        // Closing from the program has to stay silent; only the close event further down may be
        // recorded as an exit.
        wnd->killWindow();
        QVERIFY(!wnd->window());
        QVERIFY(fx->exits.empty());
        wnd->killWindow(); // nothing open: nothing happens

        wnd->initConnect();
        QWidget *w = wnd->window();
        QCloseEvent close; // what the window manager sends when the user closes it
        // sendEvent delivers the event before it returns, so the exit status can be checked on the
        // next line.
        QApplication::sendEvent(w, &close);
        QCOMPARE(fx->exits, std::vector<int>{0});
    }

    void connectFirstStopsAnEarlierBackend() {
        fx->freshSettings().show_username_box = 1;
        // Set up before the thread starts, because the thread reads the command state from its
        // first step.
        ScopedCommandBlock scoped;
        sshhandler_command_struct &block = scoped.block;
        QCOMPARE(sshhandler_create_thread(&sshhandler_mgt_thread, backendThatQuits, nullptr), 0);
        wnd->initConnect();
        edit("username")->setText("next");
        connectNow();
        // connect posts a quit, waits for the old thread and only then starts the new run, so by
        // now the old thread must have ended. The command left in the block shows that it was a
        // quit.
        QVERIFY(!sshhandler_running());
        QCOMPARE(block.command.load(), SSHHANDLER_CMD_QUIT);
        QCOMPARE(fx->started.size(), size_t(1));
        QCOMPARE(resconf_settings->user, "next");
    }

    void connectRefusesWhileAnEarlierBackendWillNotEnd() {
        fx->freshSettings().show_username_box = 1;
        set(&resconf_settings_struct::user, "old");
        ScopedCommandBlock scoped;
        // Reset before the thread is created; left at true, the thread would end at once and there
        // would be nothing to refuse.
        releaseStubborn = false;
        QCOMPARE(sshhandler_create_thread(&sshhandler_mgt_thread, backendThatIgnoresQuit, nullptr), 0);
        wnd->initConnect();
        edit("username")->setText("next");
        connectNow(); // waits its bound, then gives up
        // Refusing has to come before any change: no start, one alert, and the typed name stays in
        // the field and out of the settings.
        QVERIFY(fx->started.empty());
        QCOMPARE(fx->alerts.size(), size_t(1));
        QCOMPARE(fx->alerts[0].title, QString("connection error"));
        QCOMPARE(resconf_settings->user, "old"); // the old run may still read it
        QVERIFY(wnd->window());                  // the user can try again
        releaseStubborn = true;
        // The thread must be over before the command block and the fixture go out of scope.
        QVERIFY(sshhandler_wait_ended(10000));
    }

    void eachInitBuildsAFreshWindow() {
        fx->freshSettings();
        wnd->initConnect();
        // The QPointer turns null once the old window is really deleted, which may happen later
        // from the event loop, hence the polling below.
        QPointer<QWidget> first = wnd->window();
        wnd->initConnect();
        QVERIFY(wnd->window() != first.data());
        QTRY_VERIFY(first.isNull()); // the old one is gone, not stacked
        // Counts the windows on screen by object name, so an old window that was left open would
        // be seen even though the shared object no longer points to it.
        int visible = 0;
        for (QWidget *w : QApplication::topLevelWidgets())
            visible += w->isVisible() && w->objectName() == "ConnectWindow";
        QCOMPARE(visible, 1);
    }
};

// Creates the QApplication and runs the private slots. A slot whose name ends in _data is not a
// test; it fills the table for the slot of the same name.
QTEST_MAIN(ConnectWndTest)
#include "connect_wnd_test.moc"
