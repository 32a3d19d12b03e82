// The connecting window: it opens with "connect", shows the steps the backend announces, gives
// way to the next window, and "cancel" brings the connect window back without an alert, also
// against a real backend stuck on a gateway that never answers.
#include "clients/qt/AuthWnd.h"
#include "clients/qt/BackendBridge.h"
#include "clients/qt/ConnectWnd.h"
#include "clients/qt/ConnectingWnd.h"
#include "clients/qt/MainLoop.h"
#include "clients/qt/TunnelWnd.h"
#include "common/runtime/runtime.h"
#include "shell_fixture.h"
#include "tests/support/tcp.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstring>
#include <memory>

using namespace shelltest;

namespace {

// Plays both sides of the connecting window: the user, by clicks on its buttons, and the backend,
// by records handed to MainLoop::SSHHandler or posted through BackendBridge with a run number. The
// shell's reaction is read from the window singletons and from the fixture's lists of started
// runs, alerts and exits. A connecting window exists only after connectWindowFor has written a
// configuration and opened the connect window and pressConnect has clicked its button. The last
// test swaps the recording starter for the real backend.
sshhandler_callback_passover_struct *message(uint32_t type, const char *text) {
    return sshhandler_callback_passover_new(type, text, 0, nullptr);
}

// Looks the window up anew on each call, because it comes and goes during a test. The placeholder
// text lets a polling comparison fail and try again where a null window would crash it.
QString labelText(const char *name) {
    QWidget *window = ConnectingWnd::sharedConnectingWnd()->window();
    QLabel *label = window ? window->findChild<QLabel *>(name) : nullptr;
    return label ? label->text() : QString("(no window)");
}

} // namespace

// Qt Test calls init and cleanup around each test and each data row; a slot ending in _data
// supplies the rows for the slot of the same name.
class ConnectingWndTest : public QObject {
    Q_OBJECT
    std::unique_ptr<ShellFixture> fx;
    ConnectingWnd *connecting = ConnectingWnd::sharedConnectingWnd();
    ConnectWnd *connectWnd = ConnectWnd::sharedConnectWnd();

    // Needs an open connect window, since neither the window nor the button is checked for null.
    void pressConnect() {
        QTest::mouseClick(connectWnd->window()->findChild<QPushButton *>("connect_button"), Qt::LeftButton);
    }
    void pressCancel() {
        QTest::mouseClick(connecting->window()->findChild<QPushButton *>("cancel_button"), Qt::LeftButton);
    }
    // The connect window of a gateway at 127.0.0.1:port, with a proxy when one is given.
    void connectWindowFor(uint16_t port, const std::string &proxy = "") {
        // A 'b' entry holds one byte, here 1, while an 's' entry holds text, so the port number is
        // converted to a string.
        std::vector<resconf_entry> entries = {
            {"show_connect_wnd", 'b', "\1"}, {"host", 's', "127.0.0.1"}, {"port", 's', std::to_string(port)}};
        if (!proxy.empty()) {
            entries.push_back({"proxy_server", 's', proxy});
            entries.push_back({"proxy_port", 's', "3128"});
            entries.push_back({"show_proxy_settings", 'b', "\1"});
        }
        fx->writeResconf(entries);
        QCOMPARE(MainLoop::StartSSHWithDefaults(), 1);
        QVERIFY(connectWnd->window());
    }

private slots:
    void initTestCase() {
        ShellFixture once;
        MainLoop::setUpApplication();
    }
    void init() { fx = std::make_unique<ShellFixture>(); }
    // Destroys the fixture before the next init. Assigning a new one over it would build the
    // second while the first still lives.
    void cleanup() { fx.reset(); }

    void opensWithConnectAndShowsTheSteps_data() {
        QTest::addColumn<QString>("proxy");
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("shown");
        QTest::newRow("tcp") << "" << SSHHANDLER_STEP_TCP << "TCP connection";
        // The shown text joins the configured host with the port 3128 that connectWindowFor adds
        // for a proxy.
        QTest::newRow("proxy") << "proxy.example" << SSHHANDLER_STEP_PROXY << "proxy proxy.example:3128";
        QTest::newRow("handshake") << "" << SSHHANDLER_STEP_HANDSHAKE << "SSH handshake";
        QTest::newRow("host key") << "" << SSHHANDLER_STEP_HOSTKEY << "host key check";
        QTest::newRow("login") << "" << SSHHANDLER_STEP_LOGIN << "login";
        // A step name the client does not know is shown unchanged.
        QTest::newRow("a step of a newer backend") << ""
                                                   << "warp drive"
                                                   << "warp drive";
    }
    void opensWithConnectAndShowsTheSteps() {
        QFETCH(QString, proxy);
        QFETCH(QString, step);
        QFETCH(QString, shown);
        connectWindowFor(2222, proxy.toStdString());
        QVERIFY(!connecting->window());
        pressConnect();
        // The fixture only records the start, so the steps shown below come from this test alone.
        QCOMPARE(fx->started.size(), size_t(1));
        QVERIFY(!connectWnd->window());
        QVERIFY(connecting->window());
        QVERIFY(connecting->window()->isVisible());
        // 0x2026 is the single ellipsis character, not three dots.
        QCOMPARE(labelText("target"), QString("connecting to 127.0.0.1:2222") + QChar(0x2026));
        QCOMPARE(labelText("step"), QString("step: starting"));

        QByteArray bytes = step.toLatin1();
        MainLoop::SSHHandler(message(SSHHANDLER_MSG_CONNECT_STEP, bytes.constData()));
        QCOMPARE(labelText("step"), "step: " + shown);
        QCOMPARE(connecting->window()->windowTitle(), "Pelmora: connecting (" + shown + ")");
        QVERIFY(fx->alerts.empty());
    }

    // Types 257 and 502 open their own window silently; 200 and 203 raise one alert and return to
    // the connect window.
    void givesWayToTheNextWindow_data() {
        QTest::addColumn<uint>("type");
        QTest::addColumn<QString>("next"); // the window open afterwards
        QTest::addColumn<int>("alerts");
        QTest::newRow("challenge") << 257u << "aWindow" << 0;
        QTest::newRow("service list") << 502u << "tunnelWindow" << 0;
        QTest::newRow("connection error") << 200u << "ConnectWindow" << 1;
        QTest::newRow("host key") << 203u << "ConnectWindow" << 1;
    }
    void givesWayToTheNextWindow() {
        QFETCH(uint, type);
        QFETCH(QString, next);
        QFETCH(int, alerts);
        ScopedCommandBlock scoped;
        sshhandler_command_set(SSHHANDLER_CMDSTATE_WAITING, SSHHANDLER_CMD_AUTH_RESPONSE, strdup("0A1B"));
        connectWindowFor(2222);
        pressConnect();
        QVERIFY(connecting->window());
        // A step message must leave the window open, so that its closing below can be put down to
        // the message under test.
        MainLoop::SSHHandler(message(SSHHANDLER_MSG_CONNECT_STEP, SSHHANDLER_STEP_LOGIN));
        QVERIFY(connecting->window());
        MainLoop::SSHHandler(message(type, type == 257 ? nullptr : "text"));
        QVERIFY(!connecting->window());
        QCOMPARE(int(fx->alerts.size()), alerts);
        // Picked after the dispatch, since the window may not exist before it. The object name
        // then proves that the expected one is open.
        QWidget *open = next == "aWindow"        ? AuthWnd::sharedAuthWnd()->authWindow()
                        : next == "tunnelWindow" ? TunnelWnd::sharedTunnelWnd()->window()
                                                 : connectWnd->window();
        QVERIFY(open);
        QCOMPARE(open->objectName(), next);
        AuthWnd::sharedAuthWnd()->killWindow();
        // Takes the pointer out of the block and frees it; if it is already null, free does
        // nothing.
        std::free(sshhandler_command->data.exchange(nullptr));
    }

    // A late challenge left its code in the command block: cancel releases it, and what the
    // cancelled run still sends is dropped.
    void cancelReturnsToTheConnectWindowAndDropsTheRun() {
        ScopedCommandBlock scoped;
        connectWindowFor(2222);
        pressConnect();
        // A heap copy, because cancel is expected to release it and leave null in the block.
        sshhandler_command_set(SSHHANDLER_CMDSTATE_WAITING, SSHHANDLER_CMD_AUTH_RESPONSE, strdup("0A1B"));
        // A run is known by the address of its start data, turned into an integer.
        const qint64 run = qint64(reinterpret_cast<quintptr>(fx->started.at(0)));
        pressCancel();
        QVERIFY(!connecting->window());
        QVERIFY(connectWnd->window());
        QVERIFY(connectWnd->window()->isVisible());
        QCOMPARE(sshhandler_command->data.load(), nullptr);
        BackendBridge::post(message(200, "error in ssh handshake: -1000 / stopped"), run);
        // Run number 0 names no particular run; after a cancel such a challenge must not open the
        // authentication window either.
        BackendBridge::post(message(257, nullptr), 0);
        // Posted records arrive only while the event loop runs; without this wait the checks below
        // would pass before anything was delivered.
        QTest::qWait(50);
        QVERIFY(fx->alerts.empty());
        QVERIFY(!AuthWnd::sharedAuthWnd()->authWindow());

        // The next attempt is a run of its own again, with its own indicator.
        pressConnect();
        QCOMPARE(fx->started.size(), size_t(2));
        QVERIFY(connecting->window());
        // The first run keeps index 0 in the list, so the new one is at 1. Its message carries the
        // current run's number and must get through.
        BackendBridge::post(message(200, "refused"), qint64(reinterpret_cast<quintptr>(fx->started.at(1))));
        QTRY_COMPARE(fx->alerts.size(), size_t(1));
        QVERIFY(!connecting->window());
    }

    void closeBoxCancelsToo() {
        connectWindowFor(2222);
        pressConnect();
        connecting->window()->close();
        QVERIFY(!connecting->window());
        QVERIFY(connectWnd->window());
        // Closing this window goes back one step and must not end the program.
        QVERIFY(fx->exits.empty());
    }

    void escapeCancelsToo() {
        connectWindowFor(2222);
        pressConnect();
        QWidget *window = connecting->window();
        window->activateWindow();
        // Qt matches shortcuts only in the active window, so the key has to wait for activation.
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTest::keyClick(window->findChild<QPushButton *>("cancel_button"), Qt::Key_Escape);
        QVERIFY(!connecting->window());
        QVERIFY(connectWnd->window());
        QVERIFY(fx->exits.empty());
        QVERIFY(fx->alerts.empty());
    }

    // Every field of the connect window has its row's name for a screen reader, and its label
    // points at it.
    void fieldsHaveTheirRowsNames() {
        fx->writeResconf({{"show_connect_wnd", 'b', "\1"},
                          {"show_username_box", 'b', "\1"},
                          {"show_servername_box", 'b', "\1"},
                          {"show_serverport_box", 'b', "\1"},
                          {"show_password_box", 'b', "\1"},
                          {"show_proxy_settings", 'b', "\1"}});
        QCOMPARE(MainLoop::StartSSHWithDefaults(), 1);
        const auto fields = connectWnd->window()->findChildren<QLineEdit *>();
        // Without a minimum count the loop below would also pass on a window with no fields.
        QVERIFY(fields.size() >= 8);
        for (QLineEdit *field : fields) {
            auto *label = connectWnd->window()->findChild<QLabel *>(field->objectName() + "_label");
            QVERIFY2(label, qPrintable(field->objectName()));
            QCOMPARE(label->buddy(), field);
            QVERIFY2(!field->accessibleName().isEmpty(), qPrintable(field->objectName()));
            // The label may go on after the name, for example with a colon, but the accessible
            // name itself must not end in one.
            QVERIFY2(label->text().startsWith(field->accessibleName()), qPrintable(field->objectName()));
            QVERIFY(!field->accessibleName().endsWith(':'));
        }
    }

    // A real backend on a gateway that takes the connection and never says a word: the window
    // shows the SSH handshake, and cancel ends the backend long before its one-minute limit.
    void cancelStopsARealBackendOnASilentGateway() {
        uint16_t port = 0;
        testsupport::Fd silent = testsupport::listenLoopback(port); // never accepts: the backlog answers
        connectWindowFor(port);
        // Comes before the first click, which would otherwise only be recorded. The listener stays
        // in scope to the end, so its port keeps answering.
        MainLoop::setBackendStarter(nullptr); // the real sshhandler_create
        // The second round shows that a new run can start after a cancelled one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            pressConnect();
            QVERIFY(connecting->window());
            QTRY_COMPARE_WITH_TIMEOUT(labelText("step"), QString("step: SSH handshake"), 20000);
            QVERIFY(sshhandler_running());
            pressCancel();
            QVERIFY(connectWnd->window());
            // Twenty seconds is well under the one-minute limit, so a backend that ignored the
            // cancel and ran into that limit would fail here.
            QVERIFY(sshhandler_wait_ended(20000));
            QTest::qWait(100); // whatever the stopped run sent on its way out
            QVERIFY(fx->alerts.empty());
            QVERIFY(connectWnd->window());
            QVERIFY(!connecting->window());
        }
    }
};

// Creates the QApplication before the test object, whose member initialisers already fetch the
// window singletons.
QTEST_MAIN(ConnectingWndTest)
#include "connecting_wnd_test.moc"
