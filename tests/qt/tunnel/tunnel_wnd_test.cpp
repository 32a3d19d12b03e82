// The service window: layout, the bind hand-over with a thread playing the backend, launching by
// type, "disconnect" and closing.
#include "clients/core/config/bundle.h"
#include "clients/qt/Seams.h"
#include "clients/qt/TunnelWnd.h"
#include "common/ssh/tunnels.h"
#include "tests/core/launch/test_helpers.h"
#include "tests/qt/tunnel/recording_spawner.h"
#include "tests/support/paths.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A descriptor that stands for a listening socket: the window only asks whether there is one.
int listeningStandIn() {
    // Opened at the first call and then shared by all services. It stays open for the whole run,
    // so a stored number cannot come to mean another file.
    static const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd;
}

void markListening(sshhandler_service *service) {
    service->listen_poll.fd.store(listeningStandIn());
}

// Plays the backend's side of the command block: takes each posted bind (records its service,
// lets it listen unless binds fail, and sets the state back to idle) once allowed to.
class BackendStandIn {
public:
    // The thread starts inside the initializer list and reads the other members at once, so
    // m_thread has to stay the last member declared.
    explicit BackendStandIn(int binds, bool bindsFail = false)
        : m_bindsFail(bindsFail), m_thread([this, binds] { run(binds); }) {}
    // Ends the loop even when fewer binds arrived than announced. The thread looks at m_stop about
    // once a millisecond, so the join is short.
    ~BackendStandIn() {
        m_stop = true;
        m_thread.join();
    }
    // Until this is called a posted bind stays in the block, which gives a test time to look at
    // it.
    void allowTaking() { m_allowed = true; }
    // May be called while the thread still runs: a slot is filled before m_count is raised, so the
    // slots below the count are complete.
    std::vector<void *> taken() const {
        std::vector<void *> out;
        for (int i = 0; i < m_count.load(); ++i)
            out.push_back(m_taken[i]);
        return out;
    }

private:
    void run(int binds) {
        // A bound for a test in which the binds do not come; the thread then ends by itself after
        // 30 seconds.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (m_count < binds && !m_stop && std::chrono::steady_clock::now() < deadline) {
            // Takes a bind in the posted state and nothing else, so a quit command or a rectangle
            // in the block stays there for the test to compare.
            if (m_allowed && sshhandler_command_state() == SSHHANDLER_CMDSTATE_POSTED &&
                sshhandler_command->command.load() == SSHHANDLER_CMD_BIND) {
                m_taken[m_count] = sshhandler_command->data.load();
                // A failing bind still sets the block back to idle but leaves the service without
                // a descriptor. That pair, taken yet not listening, is what the window has to show
                // as a taken port.
                if (!m_bindsFail)
                    markListening(static_cast<sshhandler_service *>(m_taken[m_count]));
                m_count.fetch_add(1); // recorded before the window can see the idle state
                sshhandler_command_reset();
            }
            // The block is polled; the pause keeps the loop from using a whole processor while it
            // waits.
            std::this_thread::sleep_for(1ms);
        }
    }

    const bool m_bindsFail;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_allowed{false};
    std::atomic<int> m_count{0};
    // Room for eight binds. The loop does not check this bound, so the constructor's argument must
    // not exceed it.
    void *m_taken[8] = {};
    std::thread m_thread;
};

} // namespace

// The tests share the process-wide command block, the service list and one TunnelWnd. Qt Test runs
// init() before and cleanup() after each test and data row, so every test starts with an idle
// block, no services and no window from the test before.
class TunnelWndTest : public QObject {
    Q_OBJECT

    RecordingSpawner m_spawner;
    // Exit statuses the window asked for. The handler records them and returns, so the test
    // process goes on, and the length of the list shows how often an exit was requested.
    std::vector<int> m_exits;
    QStringList m_alerts;
    QString m_resources;
    std::string m_viewer; // the VNC viewer the launcher finds (never run: the spawner records it)

    TunnelWnd *wnd() { return TunnelWnd::sharedTunnelWnd(); }
    // Finds buttons placed directly in the window. Those inside a scroll area are deeper, so the
    // test of long lists does its own recursive search.
    QList<QPushButton *> serviceButtons() {
        return wnd()->window()->findChildren<QPushButton *>("serviceButton", Qt::FindDirectChildrenOnly);
    }
    QPushButton *disconnectButton() { return wnd()->window()->findChild<QPushButton *>("disconnectButton"); }
    // The click is delivered before mouseClick returns, so whatever the button's handler does
    // directly can be compared on the next line.
    void press(QPushButton *button) { QTest::mouseClick(button, Qt::LeftButton); }

private slots:
    void initTestCase() {
        const std::string bundleDir = testsupport::makeTempDir("widgets_tunnel");
        bundle::setBundleDirForTests(bundleDir);
        m_resources = QString::fromStdString(bundle::resourceDir());
        QVERIFY(QDir().mkpath(m_resources));
        const std::string bin = bundleDir + "/path";
        m_viewer = bin + "/xtigervncviewer";
        // The launcher looks for an executable file, so an empty script with mode 0700 is enough
        // to be found.
        QVERIFY(QDir().mkpath(QString::fromStdString(bin)) && writeFileForTest(m_viewer, "#!/bin/sh\n", 0700));
        // The PATH holds this one folder, so a viewer installed on the machine cannot change the
        // expected arguments.
        qputenv("PATH", QByteArray::fromStdString(bin));
        // Has to exist before the first init(), which resets it.
        sshhandler_command = new sshhandler_command_struct; // as sshhandler_create leaves it
        ProcessSpawner::setCurrent(&m_spawner);
        seams::setExitHandler([this](int status) { m_exits.push_back(status); });
        seams::setAlertHandler([this](const QString &title, const QString &) { m_alerts << title; });
    }

    void init() {
        testsupport::freeServiceList();
        sshhandler_command_reset();
        m_spawner.started.clear();
        m_spawner.environments.clear();
        m_exits.clear();
        m_alerts.clear();
        // layoutWithLogo and the long lists leave a logo here, which would change the size and
        // button positions that other tests expect.
        QFile::remove(m_resources + "/logo300.png");
    }

    // Also runs after a failed test. It does no harm when the test has closed the window itself.
    void cleanup() { wnd()->killWindow(); }

    void layoutWithoutLogo() {
        // Without a descriptor this service would be labelled as having its port taken, and the
        // text compared below would differ.
        markListening(testService("desk", "rdp", {{"bindonstart", ""}}, 3389));
        testService("secret", "hidden", {}, 2000);
        testService("R&D view", "vnc", {}, 5900);
        wnd()->initWithTunnel();

        QWidget *window = wnd()->window();
        QVERIFY(window && window->isVisible());
        QCOMPARE(window->windowTitle(), QString("Pelmora"));
        // Height: a margin of 10, then three rows of 25 for two services and "disconnect", 85 in
        // all. The hidden service takes no row.
        QCOMPARE(window->size(), QSize(240, 85));
        QVERIFY(!window->findChild<QLabel *>("logo"));
        const auto buttons = serviceButtons();
        QCOMPARE(buttons.size(), 2);
        QCOMPARE(buttons[0]->text(), QString("desk"));
        QCOMPARE(buttons[1]->text(), QString("R&&D view")); // shown as "R&D view", no shortcut
        // Each button is 20 pixels wider than the window and starts at -10, so both its ends lie
        // outside the visible area.
        QCOMPARE(buttons[0]->geometry(), QRect(-10, 10, 260, 25));
        QCOMPARE(buttons[1]->geometry(), QRect(-10, 35, 260, 25));
        QCOMPARE(disconnectButton()->text(), QString("disconnect"));
        QCOMPARE(disconnectButton()->geometry(), QRect(-10, 60, 260, 25));
    }

    void layoutWithLogo() {
        QImage logo(300, 100, QImage::Format_ARGB32);
        logo.fill(Qt::darkBlue);
        // Written before initWithTunnel, which lays the window out with the logo.
        QVERIFY(logo.save(m_resources + "/logo300.png"));
        testService("desk", "rdp", {}, 3389);
        testService("mail", "https", {}, 443);
        wnd()->initWithTunnel();

        QWidget *window = wnd()->window();
        // The logo takes 100, then come a margin of 10, three rows of 25 and a margin of 10: 195.
        // The 260 wide buttons are centred in 300, which puts them at x 20.
        QCOMPARE(window->size(), QSize(300, 195));
        auto *logoView = window->findChild<QLabel *>("logo");
        QVERIFY(logoView);
        QCOMPARE(logoView->geometry(), QRect(0, 0, 300, 100));
        const auto buttons = serviceButtons();
        QCOMPARE(buttons.size(), 2);
        QCOMPARE(buttons[0]->geometry(), QRect(20, 110, 260, 25));
        QCOMPARE(buttons[1]->geometry(), QRect(20, 135, 260, 25));
        QCOMPARE(disconnectButton()->geometry(), QRect(20, 160, 260, 25));
    }

    void bindOnStartServiceLaunchesWithoutCommand() {
        // The service already listens, so the press has no bind to wait for.
        markListening(testService("view", "vnc", {{"bindonstart", "0"}}, 5900));
        wnd()->initWithTunnel();
        press(serviceButtons()[0]);
        QCOMPARE(sshhandler_command_state(), SSHHANDLER_CMDSTATE_IDLE);
        QCOMPARE(sshhandler_command->command.load(), 0u);
        QCOMPARE(m_spawner.started, (std::vector<Argv>{{m_viewer, "127.0.0.1::5900"}}));
    }

    void bindIsPostedAndLaunchFollowsOnceTheBackendTookIt() {
        sshhandler_service *view = testService("view", "vnc", {{"vnc_pass", "pw"}}, 5901);
        wnd()->initWithTunnel();
        // Not yet allowed to take anything, so the posted state can be observed without a race.
        BackendStandIn backend(1);

        press(serviceButtons()[0]);
        // the press returned while the bind still waits: the event loop keeps running
        QCOMPARE(sshhandler_command_state(), SSHHANDLER_CMDSTATE_POSTED);
        QCOMPARE(sshhandler_command->command.load(), SSHHANDLER_CMD_BIND);
        QCOMPARE(sshhandler_command->data.load(), static_cast<void *>(view));
        // Lets the event loop run for a while with the bind still waiting, long enough for a
        // launch that does not wait to show up.
        QTest::qWait(100);
        QVERIFY(m_spawner.started.empty());

        backend.allowTaking();
        QTRY_COMPARE_WITH_TIMEOUT(m_spawner.started.size(), size_t(1), 10000);
        // The password is absent from the arguments, which other users of the machine could list;
        // the next line finds it in the environment.
        QCOMPARE(m_spawner.started[0], (Argv{m_viewer, "127.0.0.1::5901"}));
        QCOMPARE(m_spawner.environments[0].at("VNC_PASSWORD"), std::optional<std::string>("pw"));
        QCOMPARE(backend.taken(), (std::vector<void *>{view}));
    }

    void pressesDuringAHandOverTakeTheirTurn() {
        sshhandler_service *first = testService("first", "vnc", {}, 5910);
        sshhandler_service *second = testService("second", "vnc", {}, 5911);
        wnd()->initWithTunnel();
        BackendStandIn backend(2);

        press(serviceButtons()[0]);
        // Pressed while the first bind is still in the block, so this one has to be queued.
        press(serviceButtons()[1]);
        QCOMPARE(sshhandler_command->data.load(), static_cast<void *>(first)); // not overwritten
        backend.allowTaking();
        QTRY_COMPARE_WITH_TIMEOUT(m_spawner.started.size(), size_t(2), 10000);
        // Both lists are compared in order: the binds are taken, and the viewers started, in the
        // order of the presses.
        QCOMPARE(backend.taken(), (std::vector<void *>{first, second}));
        QCOMPARE(m_spawner.started[0][1], std::string("127.0.0.1::5910"));
        QCOMPARE(m_spawner.started[1][1], std::string("127.0.0.1::5911"));
    }

    // A VNC rectangle waiting in the block is not overwritten by a bind (its area would stay
    // stale and its worker would wait): the bind goes in once the rectangle is released, also
    // when a streaming worker would take the idle block again at once.
    void aBindWaitsUntilAHandedOverRectangleIsReleased() {
        sshhandler_service *view = testService("view", "vnc", {}, 5915);
        wnd()->initWithTunnel();
        // Just the address of this variable matters, as a value to recognise in the block; nothing
        // here reads through it.
        int rectangle = 0;
        sshhandler_command_set(SSHHANDLER_CMDSTATE_WAITING, SSHHANDLER_CMD_VNC_RECT, &rectangle);
        BackendStandIn backend(1);
        backend.allowTaking();
        press(serviceButtons()[0]);
        QTest::qWait(100);
        QCOMPARE(sshhandler_command_state(), SSHHANDLER_CMDSTATE_WAITING);
        QCOMPARE(sshhandler_command->command.load(), SSHHANDLER_CMD_VNC_RECT);
        QCOMPARE(sshhandler_command->data.load(), static_cast<void *>(&rectangle));
        QVERIFY(m_spawner.started.empty());

        // The reset comes before the notice to the window, because a bind can go in only when the
        // block is idle.
        sshhandler_command_reset(); // the view releases the rectangle
        wnd()->commandBlockReleased();
        // The stand-in takes the posted bind on its own thread, so only what it took can be compared.
        QTRY_COMPARE_WITH_TIMEOUT(m_spawner.started.size(), size_t(1), 10000);
        QCOMPARE(backend.taken(), (std::vector<void *>{view}));
    }

    // The port may be another program's until the backend has it: no launch at it.
    void aBackendThatNeverTakesTheBindLaunchesNothing() {
        testService("view", "vnc", {}, 5920);
        wnd()->initWithTunnel();
        press(serviceButtons()[0]);
        // 601 tests 10 ms apart: about six seconds
        QTRY_COMPARE_WITH_TIMEOUT(serviceButtons()[0]->text(), QString("view: not ready, try again"), 30000);
        QVERIFY(m_spawner.started.empty());
        // Giving up does not withdraw the bind; it is still posted, and the next init() clears it.
        QCOMPARE(sshhandler_command_state(), SSHHANDLER_CMDSTATE_POSTED);
    }

    void aFailedBindLaunchesNothingAndAPressTriesAgain() {
        sshhandler_service *view = testService("view", "vnc", {{"local_port", "5930"}}, 5930);
        wnd()->initWithTunnel();
        {
            BackendStandIn failing(1, true);
            failing.allowTaking();
            press(serviceButtons()[0]);
            QTRY_VERIFY_WITH_TIMEOUT(serviceButtons()[0]->text().startsWith("view: port taken"), 10000);
        }
        QVERIFY(serviceButtons()[0]->text().endsWith(", try again"));
        QVERIFY(serviceButtons()[0]->toolTip().contains("Port 5930 is held by"));
        QVERIFY(m_spawner.started.empty());

        BackendStandIn backend(1);
        backend.allowTaking();
        press(serviceButtons()[0]);
        QTRY_COMPARE_WITH_TIMEOUT(m_spawner.started.size(), size_t(1), 10000);
        QCOMPARE(backend.taken(), (std::vector<void *>{view}));
        // The note about the port is gone after a successful retry.
        QCOMPARE(serviceButtons()[0]->text(), QString("view"));
    }

    // A service bound at start whose port was taken says so at once, and a press binds it again.
    void aTakenBindOnStartPortIsShownAndTriedAgain() {
        // Bound at start but given no descriptor, which is how a failed bind at start looks to the
        // window.
        sshhandler_service *view = testService("view", "vnc", {{"bindonstart", ""}}, 5940);
        wnd()->initWithTunnel();
        QVERIFY(serviceButtons()[0]->text().startsWith("view: port taken"));
        BackendStandIn backend(1);
        backend.allowTaking();
        press(serviceButtons()[0]);
        QTRY_COMPARE_WITH_TIMEOUT(m_spawner.started.size(), size_t(1), 10000);
        QCOMPARE(backend.taken(), (std::vector<void *>{view}));
    }

    void aTypeThatDiffersInLetterCaseLaunchesNothing() {
        // Marked as listening so that the press gets past the bind and reaches the choice by type.
        markListening(testService("desk", "Rdp", {{"bindonstart", ""}}, 3389));
        wnd()->initWithTunnel();
        QCOMPARE(serviceButtons().size(), 1);
        press(serviceButtons()[0]);
        QTest::qWait(50);
        QVERIFY(m_spawner.started.empty());
        QVERIFY(m_alerts.isEmpty());
    }

    void disconnectPostsQuitAndExits() {
        testService("view", "vnc", {}, 5900);
        wnd()->initWithTunnel();
        // A bind waits for its turn, but quit replaces whatever is in the block: the session is
        // ending, and a busy backend must not hold that up.
        sshhandler_command_set(SSHHANDLER_CMDSTATE_POSTED, SSHHANDLER_CMD_BIND, nullptr); // the backend is busy
        press(disconnectButton());
        QCOMPARE(sshhandler_command_state(), SSHHANDLER_CMDSTATE_POSTED);
        QCOMPARE(sshhandler_command->command.load(), SSHHANDLER_CMD_QUIT);
        QCOMPARE(sshhandler_command->data.load(), nullptr);
        QCOMPARE(m_exits, std::vector<int>{0});
        QVERIFY(!wnd()->window());
        // The service outlives the window, so it must not keep a handle to something in it.
        QCOMPARE(sshhandler_service_next(nullptr)->ui_handle, nullptr);
    }

    // Like "disconnect": the gateway is told the session ends.
    void closingTheWindowPostsQuitAndExits() {
        testService("view", "vnc", {}, 5900);
        wnd()->initWithTunnel();
        wnd()->window()->close();
        // Exactly one entry: closing the window asks for the exit once.
        QCOMPARE(m_exits, std::vector<int>{0});
        QCOMPARE(sshhandler_command_state(), SSHHANDLER_CMDSTATE_POSTED);
        QCOMPARE(sshhandler_command->command.load(), SSHHANDLER_CMD_QUIT);
    }

    // A long list on a laptop's screen (1280 x 900): the window stays on the screen, its buttons
    // scroll when they do not fit its height, and every one of them can be brought into view.
    void longListsStayOnTheScreen_data() {
        QTest::addColumn<int>("services");
        QTest::addColumn<bool>("scrolls");
        // 25 services and "disconnect" make 26 rows of 25 pixels, 650, which fits a height of 900.
        // 60 services make 61 rows, 1525, which does not.
        QTest::newRow("25 fit, moved down from over the top edge") << 25 << false;
        QTest::newRow("60 scroll") << 60 << true;
    }
    void longListsStayOnTheScreen() {
        QFETCH(int, services);
        QFETCH(bool, scrolls);
        // The expected values of both rows depend on this screen size, so another one fails here
        // with a clear message.
        QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), QSize(1280, 900));
        // QFile::copy does not replace an existing file, so this relies on init() having removed
        // the last one. The logo also matters to the check below: without it the buttons start at
        // x -10 and would not lie wholly inside the window.
        QFile::copy(QString::fromStdString(testsupport::sourcePath("clients/qt/resources/logo300.png")),
                    m_resources + "/logo300.png");
        for (int i = 0; i < services; ++i)
            testService("service " + std::to_string(i), "rdp", {}, static_cast<uint32_t>(3000 + i));
        wnd()->initWithTunnel();
        QWidget *window = wnd()->window();
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QVERIFY(area.contains(window->geometry()));
        QVERIFY(window->geometry().top() >= area.top() + 40); // room for the title bar
        auto *scroll = window->findChild<QScrollArea *>("serviceScroll");
        // The scroll area is created just for a list that needs it.
        QCOMPARE(scroll != nullptr, scrolls);
        auto buttons = window->findChildren<QPushButton *>("serviceButton");
        QCOMPARE(buttons.size(), services);
        // "disconnect" must be reachable too. mapTo below needs an ancestor of the button, so in a
        // scrolling list it is expected inside the scroll area with the others.
        buttons << disconnectButton();
        for (QPushButton *button : buttons) {
            QWidget *view = window;
            if (scroll) {
                // Scroll first, then measure: the button's position in the viewport changes with
                // the scrolling.
                scroll->ensureWidgetVisible(button);
                view = scroll->viewport();
            }
            const QRect inView(button->mapTo(view, QPoint(0, 0)), button->size());
            QVERIFY2(view->rect().contains(inView), qPrintable(button->text()));
        }
    }

    void fewServicesKeepTheirPlaceWithoutScrolling() {
        testService("desk", "rdp", {}, 3389);
        wnd()->initWithTunnel();
        QVERIFY(!wnd()->window()->findChild<QScrollArea *>());
        const int screenHeight = QGuiApplication::primaryScreen()->geometry().height();
        // The window's bottom edge is 200 above that of the screen. With a height of 900 and a
        // window of 60 (margin 10, two rows of 25) the top is at 640.
        QCOMPARE(wnd()->window()->geometry(), QRect(200, screenHeight - 200 - 60, 240, 60));
    }

    // A type without a launcher (SSH, a database): the button copies the address and says so;
    // every button's tooltip tells the type and the local port.
    void aServiceWithoutLauncherCopiesItsAddress() {
        sshhandler_service *db = testService("db", "echo", {{"bindonstart", ""}}, 5432);
        // Differs from the port given above, so the tooltip and the clipboard show which of the
        // two is used: the port really bound.
        db->real_local_port.store(40123);
        markListening(db); // bound at start
        // Port 0 stands for a local port not chosen yet, so the tooltip has no number to give.
        testService("desk", "rdp", {}, 0);
        wnd()->initWithTunnel();
        const auto buttons = serviceButtons();
        QCOMPARE(buttons[0]->toolTip(), QString("echo service on 127.0.0.1:40123 (the button copies the address)"));
        QCOMPARE(buttons[1]->toolTip(), QString("rdp service; its local port is chosen when it is first opened"));
        // Cleared so that the text compared below can only come from the press.
        QGuiApplication::clipboard()->clear();
        press(buttons[0]);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("127.0.0.1:40123"));
        QVERIFY(m_spawner.started.empty());
        QVERIFY(m_alerts.isEmpty());
    }

    // Closing ends every open connection: asked once, and "No" keeps everything.
    void closingWithOpenConnectionsAsksFirst() {
        testService("view", "vnc", {}, 5900);
        wnd()->initWithTunnel();
        std::vector<sshhandler_tunnel *> open;
        // The question counts the tunnels in the global list, so two initialized entries are
        // enough; no connection is needed.
        for (int i = 0; i < 2; ++i) {
            open.push_back(sshhandler_tunnel_alloc());
            sshhandler_tunnel_initialize(open.back());
            sshhandler_tunnel_append(open.back());
        }
        QStringList asked;
        bool answer = false;
        // Stands in for the question box. It refers to local variables of this test, so it is
        // removed again before they go.
        seams::setConfirmHandler([&](const QString &question, const QString &) {
            asked << question;
            return answer;
        });
        press(disconnectButton());
        wnd()->window()->close();
        // One question for each attempt, the button and the window's own close, with the same
        // words.
        QCOMPARE(asked, QStringList({"2 connections are open. Disconnect?", "2 connections are open. Disconnect?"}));
        QVERIFY(m_exits.empty());
        QVERIFY(wnd()->window() && wnd()->window()->isVisible());
        // After "No" the backend must not have been told to quit either.
        QCOMPARE(sshhandler_command_state(), SSHHANDLER_CMDSTATE_IDLE);
        answer = true;
        press(disconnectButton());
        QCOMPARE(m_exits, std::vector<int>{0});
        QCOMPARE(sshhandler_command->command.load(), SSHHANDLER_CMD_QUIT);
        seams::setConfirmHandler(nullptr);
        // Taken out of the list before being freed, so the list does not point at freed memory.
        // Entries left behind would make later tests ask the question too.
        for (sshhandler_tunnel *tunnel : open) {
            sshhandler_tunnel_remove(tunnel);
            sshhandler_tunnel_free(tunnel);
        }
        QCOMPARE(sshhandler_tunnel_count(), 0);
    }

    void killWindowClosesWithoutExit() {
        testService("view", "vnc", {}, 5900);
        wnd()->initWithTunnel();
        // A QPointer turns null when the widget is destroyed, so it can show the release without
        // touching a deleted object.
        QPointer<QWidget> window = wnd()->window();
        wnd()->killWindow();
        QVERIFY(!wnd()->window());
        // Tried repeatedly because the widget may be deleted later, from the event loop, although
        // window() is null at once.
        QTRY_VERIFY(!window); // released
        QVERIFY(m_exits.empty());
        wnd()->killWindow(); // nothing open: nothing happens
        QVERIFY(m_exits.empty());
    }
};

// The class with Q_OBJECT is declared in this source file, so the moc output has to be included
// after it.
QTEST_MAIN(TunnelWndTest)
#include "tunnel_wnd_test.moc"
