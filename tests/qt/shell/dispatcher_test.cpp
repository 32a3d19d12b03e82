// The dispatcher's table, the order of messages from backend threads, and start-up.
#include "clients/core/config/bundle.h"
#include "clients/core/session/dispatch_table.h"
#include "clients/qt/BackendBridge.h"
#include "clients/qt/ConnectWnd.h"
#include "clients/qt/MainLoop.h"
#include "clients/qt/Seams.h"
#include "clients/qt/TunnelWnd.h"
#include "common/runtime/runtime.h"
#include "shell_fixture.h"
#include "tests/support/tcp.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

using namespace shelltest;

// Feeds backend records to the shell and compares the alerts, windows and exits that follow. Tests
// that call MainLoop::SSHHandler directly can read the result when it returns; those that use
// MainLoopBackendCallback or BackendBridge have to let the event loop run first, so they poll or
// wait. Each test and data row gets a new ShellFixture, which records alerts and backend starts
// until a test puts the real dialog, its own handler or the real backend in their place. The
// start-up tests at the end write a configuration, or leave it out, and call StartSSHWithDefaults.
Q_DECLARE_METATYPE(std::vector<Alert>)

namespace {

// Builds a record without data. Tests that need a service name or key fingerprints in it call
// sshhandler_callback_passover_new themselves.
sshhandler_callback_passover_struct *message(uint32_t type, const char *text) {
    return sshhandler_callback_passover_new(type, text, 0, nullptr);
}

// Sorted, because Qt gives no order for its top-level widgets. Hidden windows are left out, so a
// test can compare the whole list with what a user would see.
QStringList visibleWindows() {
    QStringList out;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible())
            out << w->objectName();
    out.sort();
    return out;
}

} // namespace

class DispatcherTest : public QObject {
    Q_OBJECT
    std::unique_ptr<ShellFixture> fx;
    ConnectWnd *connectWnd = ConnectWnd::sharedConnectWnd();

private slots:
    void initTestCase() {
        ShellFixture once;
        MainLoop::setUpApplication();
        // Later tests post events to this instance and trigger the menu's quit action, so both
        // must exist from here on.
        QVERIFY(BackendBridge::instance());
        QVERIFY(MainLoop::menuWindow());
    }
    void init() {
        fx = std::make_unique<ShellFixture>();
        fx->freshSettings();
        // The menu outlives single tests. Hidden here, it appears in visibleWindows only if the
        // test itself brings it up.
        if (MainLoop::menuWindow())
            MainLoop::menuWindow()->hide();
    }
    void cleanup() { fx.reset(); }

    // A null title means that no alert is expected, while an empty shown text means an alert
    // without a message. The effect column picks the branch of window and exit checks in table().
    void table_data() {
        QTest::addColumn<uint>("type");
        QTest::addColumn<QString>("text"); // null: a message without text
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("effect"); // reconnect, stay, exit, services
        const QString unknown = UNKNOWN_MESSAGE_TITLE;
        // Each of these types closes the service window and replaces the connect window by a new
        // one. The loop below names each row after its number, and 250 and 253 share a title.
        const std::vector<std::pair<uint, const char *>> ending = {{5, "unexpected error"},
                                                                   {200, "connection error"},
                                                                   {202, "proxy connection error"},
                                                                   {203, "server does not match key within client"},
                                                                   {211, "user timeout"},
                                                                   {212, "service list timeout"},
                                                                   {250, "authentification error"},
                                                                   {251, "unexpected authentification error"},
                                                                   {253, "authentification error"},
                                                                   {256, "server authentification error"},
                                                                   {300, "error while receiving service list"},
                                                                   {301, "error while parsing service list"},
                                                                   {302, "this client is too old, please update"}};
        for (auto [type, title] : ending)
            QTest::newRow(qPrintable(QString::number(type))) << type << "backend text" << title << "backend text"
                                                             << "reconnect";
        // A missing text still raises the alert, with an empty message.
        QTest::newRow("200 without text") << 200u << QString() << "connection error"
                                          << ""
                                          << "reconnect";
        QTest::newRow("600") << 600u << "could not connect to remote host 10.0.0.5:3389"
                             << "remote host unreachable"
                             << "could not connect to remote host 10.0.0.5:3389"
                             << "stay";
        // Percent signs and markup must arrive as they are, neither expanded as a format nor read
        // as rich text.
        QTest::newRow("601 shown literally") << 601u << "%s%n%d <b>x</b>"
                                             << "remote host disconnected"
                                             << "%s%n%d <b>x</b>"
                                             << "stay";
        // The one row that ends the program instead of going back to the connect window.
        QTest::newRow("99999999") << 99999999u << "remote server disconnected"
                                  << "remote host disconnected"
                                  << "remote server disconnected"
                                  << "exit";
        QTest::newRow("401 keeps the session")
            << 401u << "could not bind port 8080, please close any program listening on this port"
            << "could not bind port"
            << "could not bind port 8080, please close any program listening on this port"
            << "stay";
        // An unknown type is shown with its number in front: 602 with "x" gives "(602) x".
        QTest::newRow("602 unknown") << 602u << "x" << unknown << "(602) x"
                                     << "stay";
        // Without a text only the number remains, with no space after it.
        QTest::newRow("unknown without text") << 777u << QString() << unknown << "(777)"
                                              << "stay";
        QTest::newRow("802 is information") << 802u << QString() << QString() << QString() << "stay";
        QTest::newRow("805 is no alert") << 805u << QString() << QString() << QString() << "stay";
        QTest::newRow("257 opens the authentication window") << 257u << QString() << QString() << QString() << "stay";
        QTest::newRow("502 opens the service window")
            << 502u << "tunnel list received" << QString() << QString() << "services";
    }
    void table() {
        QFETCH(uint, type);
        QFETCH(QString, text);
        QFETCH(QString, title);
        QFETCH(QString, shown);
        QFETCH(QString, effect);
        TunnelWnd *tunnelWnd = TunnelWnd::sharedTunnelWnd();
        // In the 502 row the message itself has to open the service window, so none is made
        // beforehand.
        if (effect != "services")
            tunnelWnd->initWithTunnel(); // a session's service window, to see what closes it
        // A QPointer turns null when its widget is destroyed, so it can be compared later without
        // touching a deleted window.
        QPointer<QWidget> services = tunnelWnd->window();
        connectWnd->initConnect();
        QPointer<QWidget> before = connectWnd->window();
        QByteArray bytes = text.toLatin1();
        // The result is true for all rows, unknown types included.
        QVERIFY(MainLoop::SSHHandler(message(type, text.isNull() ? nullptr : bytes.constData())));
        std::vector<Alert> expected;
        if (!title.isNull())
            expected.push_back({title, shown});
        // Comparing the whole list also catches a second alert for the same message.
        QCOMPARE(fx->alerts, expected);
        if (effect == "reconnect") {
            QVERIFY(!tunnelWnd->window());
            QVERIFY(connectWnd->window());
            // A new window is required, not the old one shown again.
            QVERIFY(connectWnd->window() != before.data());
            QVERIFY(connectWnd->window()->isVisible());
            // Polled, because the old window may be destroyed only once the event loop runs.
            QTRY_VERIFY(before.isNull());
            QVERIFY(fx->exits.empty());
        } else if (effect == "stay") {
            QCOMPARE(connectWnd->window(), before.data());
            QCOMPARE(tunnelWnd->window(), services.data());
            // Needed beside the comparison above, which would also hold if both pointers were
            // null.
            QVERIFY(tunnelWnd->window());
            QVERIFY(fx->exits.empty());
        } else if (effect == "services") {
            QVERIFY(tunnelWnd->window());
            QVERIFY(tunnelWnd->window()->isVisible());
            QVERIFY(fx->exits.empty());
        } else {
            QCOMPARE(fx->exits, std::vector<int>{0}); // once: the windows closed without their own exit
            QVERIFY(!connectWnd->window());
            QVERIFY(!tunnelWnd->window());
        }
    }

    // The real dialog: the title is its main text, the message its informative text, and the
    // window title is the application's name, so both read without a window manager.
    void alertDialogShowsTitleAndMessage_data() {
        QTest::addColumn<uint>("type");
        QTest::addColumn<QString>("text"); // null: a message without text
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shown");
        QTest::newRow("200") << 200u << "server unreachable"
                             << "connection error"
                             << "server unreachable";
        QTest::newRow("203") << 203u << "public key saved in client and the one saved in server does not match"
                             << "server does not match key within client"
                             << "public key saved in client and the one saved in server does not match";
        QTest::newRow("601 markup stays text") << 601u << "<b>x</b> %s"
                                               << "remote host disconnected"
                                               << "<b>x</b> %s";
        QTest::newRow("5 without text") << 5u << QString() << "unexpected error"
                                        << "";
        QTest::newRow("602 unknown") << 602u << "local client gone" << UNKNOWN_MESSAGE_TITLE
                                     << "(602) local client gone";
    }
    void alertDialogShowsTitleAndMessage() {
        QFETCH(uint, type);
        QFETCH(QString, text);
        QFETCH(QString, title);
        QFETCH(QString, shown);
        seams::setAlertHandler(nullptr); // the real QMessageBox
        // Copies of what the dialog showed, compared only after it has closed. A failed QCOMPARE
        // inside the callback would return before the click and leave the dialog open, with
        // SSHHandler still waiting.
        struct Seen {
            QString windowTitle, text, informative, buttons;
            Qt::TextFormat informativeFormat = Qt::AutoText;
        } seen;
        bool found = false;
        // The dialog runs its own loop: read it from inside, then press its one button.
        std::function<void()> inspect = [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // If the dialog is not up yet, look again in 10 ms.
            if (!box) {
                QTimer::singleShot(10, inspect);
                return;
            }
            found = true;
            seen.windowTitle = box->windowTitle();
            seen.text = box->text();
            seen.informative = box->informativeText();
            // The button texts are joined without their "&" shortcut marks, so the expected "OK"
            // also proves that there is just one button.
            for (QAbstractButton *b : box->buttons())
                seen.buttons += b->text().remove('&');
            // This is the object name Qt gives the label inside QMessageBox. If it is not found,
            // the format stays AutoText and the check at the end fails.
            if (auto *label = box->findChild<QLabel *>("qt_msgbox_informativelabel"))
                seen.informativeFormat = label->textFormat();
            // Ends the dialog's loop, which lets the SSHHandler call below return.
            box->button(QMessageBox::Ok)->click();
        };
        // Queued before the message is handled, because SSHHandler does not return while the
        // dialog is open.
        QTimer::singleShot(0, inspect);
        QByteArray bytes = text.toLatin1();
        MainLoop::SSHHandler(message(type, text.isNull() ? nullptr : bytes.constData()));
        // Without this, a dialog that never appeared would show up only as puzzling empty texts.
        QVERIFY(found);
        QCOMPARE(seen.windowTitle, QString("Pelmora"));
        QCOMPARE(seen.text, title);
        // The message comes first as the backend said it; what to do follows as its own paragraph.
        const QString advice = seams::lastAlertAdvice();
        QVERIFY(!advice.isEmpty());
        // An empty message leaves the advice alone, with no blank lines before it.
        QCOMPARE(seen.informative, shown.isEmpty() ? advice : shown + "\n\n" + advice);
        QCOMPARE(seen.buttons, QString("OK"));
        // Plain text is what keeps "<b>x</b>" readable as typed.
        if (!shown.isEmpty())
            QCOMPARE(seen.informativeFormat, Qt::PlainText);
    }

    // Every alert that ends or hurts the session says what to do next; the title and the
    // message stay as they are.
    void adviceSaysWhatToDo_data() {
        QTest::addColumn<uint>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("advice"); // a part of it
        QTest::newRow("lost session")
            << 99999999u << "remote server disconnected"
            << "The connection to the gateway was lost. Check that this computer is connected "
               "to the network, then start the Pelmora Client again";
        QTest::newRow("network") << 200u << "server unreachable"
                                 << "connected to the network";
        QTest::newRow("handshake") << 200u << "error in ssh handshake: -9 / Unable to exchange encryption keys"
                                   << "did not complete the secure connection";
        QTest::newRow("proxy") << 202u << "proxy server rejected user and/or password"
                               << "Check the proxy server";
        QTest::newRow("port taken") << 401u
                                    << "could not bind port 8080, please close any program listening on this port"
                                    << "or ask your administrator to give the service another port";
        QTest::newRow("wrong response") << 253u << "the supplied response is wrong"
                                        << "type the response code";
        QTest::newRow("too old") << 302u << ""
                                 << "current version";
    }
    void adviceSaysWhatToDo() {
        QFETCH(uint, type);
        QFETCH(QString, text);
        QFETCH(QString, advice);
        QByteArray bytes = text.toLatin1();
        MainLoop::SSHHandler(message(type, bytes.constData()));
        QCOMPARE(fx->alerts.size(), size_t(1));
        QVERIFY2(seams::lastAlertAdvice().contains(advice), qPrintable(seams::lastAlertAdvice()));
    }

    // A port held by the user's own program: the advice names it, so the user knows what to close.
    void takenPortAdviceNamesTheProgram() {
        uint16_t port = 0;
        // The test process holds the port itself, so the program name and process number to expect
        // are known. The listener has to stay open until the message has been handled.
        testsupport::Fd holder = testsupport::listenLoopback(port);
        QVERIFY(holder);
        const std::string text =
            "could not bind port " + std::to_string(port) + ", please close any program listening on this port";
        // The length 5 covers "desk" and its terminating zero. The port number reaches the
        // dispatcher only inside the text.
        MainLoop::SSHHandler(sshhandler_callback_passover_new(401, text.c_str(), 5, "desk"));
        QCOMPARE(fx->alerts.size(), size_t(1));
        // Linux cuts the name in comm to 15 characters, so a longer file name has to be cut the
        // same way.
        QString program = QCoreApplication::applicationFilePath().section('/', -1).left(15); // /proc/PID/comm
        const QString expected = QString("Port %1 is held by %2 (process %3). Close that program and try again")
                                     .arg(port)
                                     .arg(program)
                                     .arg(QCoreApplication::applicationPid());
        QVERIFY2(seams::lastAlertAdvice().contains(expected), qPrintable(seams::lastAlertAdvice()));
    }

    // A host key that differs: both fingerprints, and that the connection was stopped on purpose.
    void hostKeyMismatchShowsBothKeys() {
        // The expected key comes from the settings, the offered one from the data of the record.
        resconf_replace_text(resconf_settings->hash, "SHA256:expectedexpectedexpectedexpectedexpected123");
        // The two fingerprints are separated by a line break, which the advice turns into a comma
        // and a space.
        const std::string offered = "SHA256:offeredofferedofferedofferedofferedoffere12\n"
                                    "3f:0a:9c:41:77:12:de:ad:be:ef:00:11:22:33:44:55";
        // The data length is the string's size without a terminating zero, unlike the service name
        // in a 401 record.
        MainLoop::SSHHandler(sshhandler_callback_passover_new(
            203, "public key saved in client and the one saved in server does not match",
            static_cast<uint32_t>(offered.size()), offered.data()));
        QCOMPARE(fx->alerts.size(), size_t(1));
        QCOMPARE(fx->alerts[0].title, QString("server does not match key within client"));
        const QString advice = seams::lastAlertAdvice();
        QVERIFY2(advice.contains("The connection was stopped to protect you"), qPrintable(advice));
        QVERIFY2(advice.contains("Key expected: SHA256:expectedexpectedexpectedexpectedexpected123"),
                 qPrintable(advice));
        QVERIFY2(advice.contains("Key offered by the gateway: SHA256:offeredofferedofferedofferedofferedoffere12, "
                                 "3f:0a:9c:41:77:12:de:ad:be:ef:00:11:22:33:44:55"),
                 qPrintable(advice));
    }

    // The keyword must match exactly, including case: "KORMILA" gets 1, the same answer as an
    // unknown keyword or a null pointer.
    void authWindowType_data() {
        QTest::addColumn<QString>("auth");
        QTest::addColumn<int>("type");
        QTest::newRow("kormila") << "kormila" << 0;
        QTest::newRow("key") << "key" << 2;
        QTest::newRow("exact comparison") << "KORMILA" << 1;
        QTest::newRow("other keyword") << "pwd" << 1;
        QTest::newRow("none") << QString() << 1;
    }
    void authWindowType() {
        QFETCH(QString, auth);
        QFETCH(int, type);
        QByteArray bytes = auth.toLatin1();
        QCOMPARE(auth_window_type(auth.isNull() ? nullptr : bytes.constData()), type);
    }

    void longUnknownLinesAreCut() {
        std::string text(20000, 'x');
        MainLoop::SSHHandler(message(602, text.c_str()));
        QCOMPARE(fx->alerts.size(), size_t(1));
        // The prefix "(602) " takes 6 of the 10239 characters, so 10233 of the 20000 are left.
        QCOMPARE(fx->alerts[0].text.size(), 10239);
        QVERIFY(fx->alerts[0].text.startsWith("(602) xxx"));
    }

    // The backend names the service in the data; a name without its terminating zero is not used.
    void bindFailureNamesTheService_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("title");
        // Length 4 takes in the literal's terminating zero and length 3 leaves it out. In the last
        // row the data is the zero alone, a terminated but empty name.
        QTest::newRow("named") << QByteArray("web", 4) << "could not bind port for tunnel web";
        QTest::newRow("unterminated") << QByteArray("web", 3) << "could not bind port";
        QTest::newRow("empty name") << QByteArray("", 1) << "could not bind port";
    }
    void bindFailureNamesTheService() {
        QFETCH(QByteArray, data);
        QFETCH(QString, title);
        const char *text = "could not bind port 8080, please close any program listening on this port";
        MainLoop::SSHHandler(
            sshhandler_callback_passover_new(401, text, static_cast<uint32_t>(data.size()), data.constData()));
        // Only the title depends on the name; the message stays the same in all three rows.
        QCOMPARE(fx->alerts, (std::vector<Alert>{{title, text}}));
        QVERIFY(fx->exits.empty());
    }

    void vncRectangleIsReleased() {
        ScopedCommandBlock scoped;
        // The block points at a local variable here, so handling 805 may set the block back to
        // idle but must not free the pointer.
        int tunnel = 0;
        sshhandler_command_set(SSHHANDLER_CMDSTATE_WAITING, SSHHANDLER_CMD_VNC_RECT, &tunnel);
        MainLoop::SSHHandler(message(805, nullptr));
        QCOMPARE(sshhandler_command_state(), SSHHANDLER_CMDSTATE_IDLE);
        QVERIFY(fx->alerts.empty());

        // A challenge waiting in the block is not the VNC worker's: left alone.
        char code[] = "0a1b";
        sshhandler_command_set(SSHHANDLER_CMDSTATE_WAITING, SSHHANDLER_CMD_AUTH_RESPONSE, code);
        MainLoop::SSHHandler(message(805, nullptr));
        // Both the state and the pointer must be untouched, so that the answer can still be
        // collected.
        QCOMPARE(sshhandler_command_state(), SSHHANDLER_CMDSTATE_WAITING);
        QCOMPARE(sshhandler_command->data.load(), static_cast<void *>(code));
    }

    void sessionEndingErrorLeavesOnlyAFreshConnectWindow() {
        // Started without a connect window (show_connect_wnd off): the error brings one.
        QVERIFY(visibleWindows().isEmpty());
        MainLoop::SSHHandler(message(200, "cannot connect"));
        // The exact list also rules out a service window, an authentication window or the menu.
        QCOMPARE(visibleWindows(), QStringList{"ConnectWindow"});
    }

    void messagesFromTwoThreadsKeepPostingOrder() {
        // Two backend threads take turns, so the posting order is known: 0, 1, 2, ...
        constexpr int perThread = 50;
        std::atomic<int> turn{0};
        // Each thread waits until turn reaches its own number, posts, and only then passes the
        // turn on. Thread a posts 0 and sets turn to 1, b posts 1 and sets it to 2, and so on up
        // to 99.
        auto poster = [&](int parity) {
            for (int i = parity; i < 2 * perThread; i += 2) {
                while (turn.load() != i)
                    std::this_thread::yield();
                MainLoopBackendCallback(message(600, std::to_string(i).c_str()));
                turn.store(i + 1);
            }
        };
        std::thread a(poster, 0), b(poster, 1);
        a.join();
        b.join();
        // The main thread was blocked in join until now, so the 100 messages are delivered while
        // this polls.
        QTRY_COMPARE(fx->alerts.size(), size_t(2 * perThread));
        for (int i = 0; i < 2 * perThread; ++i)
            QCOMPARE(fx->alerts[size_t(i)].text, QString::number(i));
    }

    void messagesDuringAnAlertWaitTheirTurn() {
        // The alert's own event loop delivers the next message; it must wait, not re-enter.
        int depth = 0, maxDepth = 0;
        // Replaces the fixture's handler but fills the same list. The depth counts handlers that
        // have not returned yet, so a highest value of 1 means that none ran inside another.
        seams::setAlertHandler([&](const QString &, const QString &text) {
            ++depth;
            maxDepth = std::max(maxDepth, depth);
            fx->alerts.push_back({"", text});
            if (text == "first") {
                MainLoopBackendCallback(message(600, "second"));
                QTest::qWait(50); // a nested loop, as a modal alert runs one
                // The second message has been posted and the loop has run, yet it must not have
                // been shown.
                QCOMPARE(fx->alerts.size(), size_t(1));
            }
            --depth;
        });
        MainLoopBackendCallback(message(600, "first"));
        QTRY_COMPARE(fx->alerts.size(), size_t(2));
        QCOMPARE(fx->alerts[1].text, QString("second"));
        QCOMPARE(maxDepth, 1);
    }

    void otherSubtypesAreNotDispatched() {
        auto *record = message(600, "not a message");
        // Qt takes ownership of the posted event, but nobody takes the record in it when the
        // subtype is ignored, so the test frees it at the end.
        QCoreApplication::postEvent(BackendBridge::instance(),
                                    new BackendMessageEvent(2, qint64(reinterpret_cast<quintptr>(record)), 0));
        // Posted second, so once its alert is there the event before it has had its turn.
        MainLoopBackendCallback(message(600, "a message"));
        QTRY_COMPARE(fx->alerts.size(), size_t(1));
        QCOMPARE(fx->alerts[0].text, QString("a message"));
        sshhandler_callback_passover_free(record);
    }

    void lateMessagesOfAnEarlierRunAreDropped() {
        auto *current = MainLoop::CreateStartData();
        // Makes this start data the current run, against which the numbers of posted records are
        // compared.
        MainLoop::startBackend(current); // recorded by the fixture
        // Used only for its address, which differs from that of the current run because both
        // objects are alive.
        sshhandler_start_data_struct earlier;
        BackendBridge::post(message(200, "from the earlier run"), qint64(reinterpret_cast<quintptr>(&earlier)));
        BackendBridge::post(message(600, "from this run"), qint64(reinterpret_cast<quintptr>(current)));
        QTRY_COMPARE(fx->alerts.size(), size_t(1));
        // A little more time for a wrongly accepted message to show itself before the whole list
        // is compared.
        QTest::qWait(20);
        QCOMPARE(fx->alerts, (std::vector<Alert>{{"remote host unreachable", "from this run"}}));
    }

    void realBackendErrorReachesTheDispatcher() {
        // A gateway port where nobody listens: the management thread's error travels through the
        // callback and the bridge and brings a fresh connect window.
        uint16_t port = 0;
        { testsupport::Fd closed = testsupport::listenLoopback(port); }
        std::string portText = std::to_string(port);
        // With no show_connect_wnd entry the start connects at once, so the connect window found
        // below was opened by the error.
        fx->writeResconf({{"host", 's', "127.0.0.1"}, {"port", 's', portText}});
        MainLoop::setBackendStarter(nullptr); // the real sshhandler_create
        QCOMPARE(MainLoop::StartSSHWithDefaults(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(fx->alerts.size(), size_t(1), 30000);
        QCOMPARE(fx->alerts[0].title, QString("connection error"));
        QVERIFY(connectWnd->window());
        // The alert can arrive while the backend is still winding down; its end is awaited before
        // cleanup removes the fixture.
        QVERIFY(sshhandler_wait_ended(30000));
        fx->started.clear();
    }

    void missingConfigurationLeavesOnlyTheMenu() {
        // No configuration has been written in this test, and the start answers 0 instead of 1.
        QCOMPARE(MainLoop::StartSSHWithDefaults(), 0);
        QCOMPARE(fx->alerts,
                 (std::vector<Alert>{{"Your copy of the Pelmora Client is incomplete or corrupt", "internal error"}}));
        // Where the file was looked for, so an administrator knows what to put back.
        const QString path = QString::fromStdString(bundle::resourceDir() + "/resconf");
        QVERIFY2(seams::lastAlertAdvice().contains("The configuration file " + path + " is missing"),
                 qPrintable(seams::lastAlertAdvice()));
        QVERIFY(fx->started.empty());
        // init has hidden the menu, so the failed start must have shown it.
        QCOMPARE(visibleWindows(), QStringList{"MainMenu"});
        // With no other window open, the menu's quit action is the way out, and it has to end the
        // program with code 0.
        auto *quit = MainLoop::menuWindow()->findChild<QAction *>("actionQuit");
        QVERIFY(quit);
        quit->trigger();
        QCOMPARE(fx->exits, std::vector<int>{0});
    }

    void startWithConnectWindowWaitsForConnect() {
        fx->writeResconf({{"show_connect_wnd", 'b', "\1"}, {"host", 's', "gw"}});
        // The answer is 1 although nothing has been started yet: opening the connect window counts
        // as a successful start.
        QCOMPARE(MainLoop::StartSSHWithDefaults(), 1);
        QVERIFY(connectWnd->window());
        QVERIFY(fx->started.empty());
    }

    void directStartConnectsAtOnceWithoutSecrets() {
        // The configuration holds a password, a key and a proxy, so the null checks below show
        // that these were held back and not simply absent.
        fx->writeResconf({{"host", 's', "gw"},
                          {"port", 's', "22"},
                          {"pass", 's', "shipped"},
                          {"key", 's', "authdata"},
                          {"proxy_server", 's', "proxy"},
                          {"proxy_port", 's', "3128"}});
        QCOMPARE(MainLoop::StartSSHWithDefaults(), 1);
        QVERIFY(!connectWnd->window());
        QCOMPARE(fx->started.size(), size_t(1));
        auto *sd = fx->started[0];
        QCOMPARE(sd->host, "gw");
        QCOMPARE(sd->password, nullptr);
        QCOMPARE(sd->reserved1, nullptr);
        QCOMPARE(sd->proxy_host, nullptr); // proxy_default_on is off
        // The run reports through the same callback that the ordering tests call by hand.
        QVERIFY(sd->callback == &MainLoopBackendCallback);
    }
};

// The class with Q_OBJECT lives in a .cpp file, so its generated .moc has to be included after it.
QTEST_MAIN(DispatcherTest)
#include "dispatcher_test.moc"
