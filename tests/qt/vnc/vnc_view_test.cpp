// The VNC view of a relayed VNC service, served by the application's own RFB client, against
// scripted RFB servers (what a real server cannot be made to do): real widgets, the backend's
// viewer threads, and the bridge and dispatcher between them, as a user meets them.
#include "clients/qt/BackendBridge.h"
#include "clients/qt/MainLoop.h"
#include "clients/qt/Seams.h"
#include "clients/qt/VncView.h"
#include "common/rfb/vnc_auth.h"
#include "common/runtime/runtime.h"
#include "common/workers/vnc_view_thread.h"
#include "tests/common/vnc/rfb_fixture.h"
#include "tests/common/vnc/xvnc.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

using namespace vnctest;

namespace {

int toMainThread(sshhandler_callback_passover_struct *message) {
    if (message && !BackendBridge::post(message, 0))
        sshhandler_callback_passover_free(message);
    return 0;
}

void discardLine(const char *line) {
    if (getenv("VNC_VIEW_TEST_LOG"))
        fprintf(stderr, "%s\n", line);
}

// A relayed VNC service whose local port is the scripted server's.
struct RelayedService {
    sshhandler_service record;
    RelayedService(const std::string &name, uint16_t port, std::optional<std::string> vncPass = std::nullopt) {
        std::vector<std::pair<std::string, std::string>> parameters{{"name", name}, {"type", "vnc"}};
        if (vncPass)
            parameters.emplace_back("vnc_pass", *vncPass);
        record.name = strdup(name.c_str());
        record.type = strdup("vnc");
        record.entry = strdup(serviceEntry(parameters).c_str());
        record.real_local_port.store(port);
    }
    ~RelayedService() {
        free(record.name);
        free(record.type);
        free(record.entry);
    }
};

// A server that stays after its script until the client leaves (or the fixture's time is up).
ServerScript staying() {
    ServerScript script;
    script.awaitAfterScript = size_t{1} << 30;
    return script;
}

Bytes solidUpdate(uint16_t width, uint16_t height, uint8_t fill) {
    return framebufferUpdate({rectangle(0, 0, width, height, 0, fill)});
}

// The 16 bytes a client answers the fixture's challenge with under the password.
Bytes responseFor(const ServerScript &script, const std::string &password) {
    uint8_t challenge[SSHHANDLER_VNC_CHALLENGE_SIZE];
    memcpy(challenge, script.challenge.data(), sizeof challenge);
    if (sshhandler_vnc_des_response(challenge, password.data(), password.size()) != 0)
        return "no response";
    return Bytes(reinterpret_cast<const char *>(challenge), sizeof challenge);
}

// After the 12 bytes of the version and the chosen security type.
Bytes sentResponse(const Bytes &received) {
    return received.size() >= 29 ? received.substr(13, 16) : Bytes();
}

Bytes keyEvent(uint32_t keysym) {
    Bytes out{4, 1, 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((keysym >> shift) & 0xff);
    return out;
}

uint32_t solidPixel(uint8_t fill) {
    return 0xff000000u | uint32_t{fill} << 16 | uint32_t{fill} << 8 | fill;
}

long residentKib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Closes the views, and waits for their clients to leave, before the servers declared earlier go
// (a server waits for its client to leave).
struct ViewsCloseFirst {
    ~ViewsCloseFirst() {
        VncView::closeAll();
        QElapsedTimer waited;
        waited.start();
        while (sshhandler_vnc_view_running() > 0 && waited.elapsed() < 20000)
            QTest::qWait(10);
    }
};

} // namespace

class VncViewTest : public QObject {
    Q_OBJECT
    sshhandler_command_struct m_block;
    sshhandler_start_data_struct m_start;
    QStringList m_alerts;
    QStringList m_asked;
    std::optional<QString> m_answer;

    // The view's framebuffer shows the pixel everywhere it was filled.
    static bool shows(const sshhandler_service &service, uint32_t pixel) {
        VncView *view = VncView::viewFor(&service);
        return view && !view->framebuffer().isNull() && view->framebuffer().pixel(0, 0) == pixel &&
               view->framebuffer().pixel(view->framebuffer().width() - 1, view->framebuffer().height() - 1) == pixel;
    }

private slots:
    void initTestCase() {
        QApplication::setApplicationName("Pelmora");
        BackendBridge::install(
            [](sshhandler_callback_passover_struct *message, qint64) { MainLoop::SSHHandler(message); });
        m_start.loglevel = 5; // every log line's format runs
        m_start.log_function = discardLine;
        m_start.callback = toMainThread;
        sshhandler_command = &m_block;
        sshhandler_start_data.store(&m_start);
        seams::setAlertHandler([this](const QString &title, const QString &text) { m_alerts << title + ": " + text; });
        seams::setSecretHandler([this](const QString &, const QString &text) {
            m_asked << text;
            return m_answer;
        });
    }
    void cleanup() {
        VncView::closeAll();
        QTRY_COMPARE_WITH_TIMEOUT(sshhandler_vnc_view_running(), 0, 20000);
        m_alerts.clear();
        m_asked.clear();
        m_answer.reset();
    }

    void aDesktopWithoutPasswordIsShownWithoutAsking() {
        ServerScript script = staying();
        script.securityTypes = Bytes{1, 2}; // none offered beside VNC authentication
        script.name = "open desktop";
        script.afterHandshake = solidUpdate(script.width, script.height, 0x40);
        ScriptedRfbServer server(script);
        RelayedService service("open", server.port());
        ViewsCloseFirst closeFirst;
        QVERIFY(VncView::openRelayed(&service.record));
        QTRY_VERIFY_WITH_TIMEOUT(shows(service.record, solidPixel(0x40)), 20000);
        QCOMPARE(VncView::viewFor(&service.record)->windowTitle(), QString("open desktop"));
        QVERIFY(m_asked.isEmpty());
        QCOMPARE(server.receivedSoFar().substr(12, 1), Bytes(1, '\x01'));
    }

    // Real servers: Xvnc without a password opens at once; with VNC authentication the typed
    // password logs in.
    void aRealXvncDesktopOpens_data() {
        QTest::addColumn<QString>("password");
        QTest::newRow("no password") << QString();
        QTest::newRow("typed password") << "pelmora1";
    }
    void aRealXvncDesktopOpens() {
        QFETCH(QString, password);
        if (!Xvnc::available())
            QSKIP("Xvnc is not installed");
        Xvnc xvnc;
        std::string why;
        QVERIFY2(xvnc.start(password.toStdString(), 320, 200, why), why.c_str());
        RelayedService service("xvnc", xvnc.port());
        ViewsCloseFirst closeFirst;
        m_answer = password;
        QVERIFY(VncView::openRelayed(&service.record));
        QTRY_VERIFY_WITH_TIMEOUT(VncView::viewFor(&service.record) &&
                                     VncView::viewFor(&service.record)->framebuffer().size() == QSize(320, 200),
                                 20000);
        QCOMPARE(m_asked.size(), password.isEmpty() ? 0 : 1);
        QVERIFY2(m_alerts.isEmpty(), qPrintable(m_alerts.join("; ")));
    }

    // The password goes from the dialog to the server's challenge and nowhere else; VNC
    // authentication takes its first 8 characters. The service's vnc_pass, when it has one, is
    // used without asking ("user:password" gives the password).
    void thePasswordComesFromTheUserOrTheService_data() {
        QTest::addColumn<QString>("vncPass"); // null: the service has none
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("used");
        QTest::addColumn<bool>("asked");
        QTest::newRow("typed") << QString() << "secret12"
                               << "secret12" << true;
        QTest::newRow("typed, longer than 8") << QString() << "secret12345"
                                              << "secret12" << true;
        QTest::newRow("typed, empty") << QString() << ""
                                      << "" << true;
        QTest::newRow("the service's") << "pw"
                                       << "typed"
                                       << "pw" << false;
        QTest::newRow("the service's, with a user") << "someone:pw2"
                                                    << "typed"
                                                    << "pw2" << false;
    }
    void thePasswordComesFromTheUserOrTheService() {
        QFETCH(QString, vncPass);
        QFETCH(QString, typed);
        QFETCH(QString, used);
        QFETCH(bool, asked);
        ServerScript script = staying();
        script.afterHandshake = solidUpdate(script.width, script.height, 0x55);
        ScriptedRfbServer server(script);
        RelayedService service("desk", server.port(),
                               vncPass.isNull() ? std::nullopt : std::optional<std::string>(vncPass.toStdString()));
        ViewsCloseFirst closeFirst;
        m_answer = typed;
        QVERIFY(VncView::openRelayed(&service.record));
        QTRY_VERIFY_WITH_TIMEOUT(shows(service.record, solidPixel(0x55)), 20000);
        QCOMPARE(m_asked.size(), asked ? 1 : 0);
        if (asked)
            QVERIFY(m_asked[0].contains("\"desk\""));
        QCOMPARE(sentResponse(server.receivedSoFar()), responseFor(script, used.toStdString()));
        QVERIFY(m_alerts.isEmpty());
    }

    // What the server says about the password is what the view's alert says, naming the service.
    void aWrongPasswordIsSaidInTheViewsAlert() {
        ServerScript script;
        script.securityResult = 1;
        ScriptedRfbServer server(script);
        RelayedService service("desk", server.port(), "wrong");
        ViewsCloseFirst closeFirst;
        QVERIFY(VncView::openRelayed(&service.record));
        QTRY_COMPARE_WITH_TIMEOUT(m_alerts.size(), qsizetype(1), 20000);
        QCOMPARE(m_alerts[0],
                 QString("VNC desktop ended: The VNC desktop \"desk\" ended: authentication failed (wrong password)"));
        QVERIFY(!VncView::viewFor(&service.record));
    }

    void cancellingThePasswordClosesTheView() {
        ScriptedRfbServer server(ServerScript{});
        RelayedService service("desk", server.port());
        ViewsCloseFirst closeFirst;
        QVERIFY(VncView::openRelayed(&service.record));
        QTRY_COMPARE_WITH_TIMEOUT(m_asked.size(), qsizetype(1), 20000);
        QVERIFY(!VncView::viewFor(&service.record));
        QTRY_COMPARE_WITH_TIMEOUT(sshhandler_vnc_view_running(), 0, 20000);
        QTest::qWait(100); // the client's end (806) has come by now and finds no view
        QVERIFY(m_alerts.isEmpty());
        QCOMPARE(server.received().size(), size_t{12 + 1}); // no response was sent
    }

    // Each view shows its own desktop, sends its input to its own server only, and one closing
    // leaves the others running.
    void threeViewsAtOnceStayIndependent() {
        std::vector<std::unique_ptr<ScriptedRfbServer>> servers;
        std::vector<std::unique_ptr<RelayedService>> services;
        ViewsCloseFirst closeFirst;
        const uint8_t fills[] = {0x10, 0x20, 0x30};
        for (int i = 0; i < 3; ++i) {
            ServerScript script = staying();
            script.width = static_cast<uint16_t>(40 + 10 * i);
            script.name = "desktop " + std::to_string(i);
            script.securityTypes = Bytes(1, '\x01');
            script.afterHandshake = solidUpdate(script.width, script.height, fills[i]);
            servers.push_back(std::make_unique<ScriptedRfbServer>(script));
            services.push_back(std::make_unique<RelayedService>("view " + std::to_string(i), servers[i]->port()));
            QVERIFY(VncView::openRelayed(&services[i]->record));
        }
        for (int i = 0; i < 3; ++i) {
            QTRY_VERIFY_WITH_TIMEOUT(shows(services[i]->record, solidPixel(fills[i])), 20000);
            VncView *view = VncView::viewFor(&services[i]->record);
            QCOMPARE(view->framebuffer().width(), 40 + 10 * i);
            QCOMPARE(view->windowTitle(), QString("desktop %1").arg(i));
        }
        VncView::viewFor(&services[1]->record)->sendKeys({'b'});
        QTRY_VERIFY_WITH_TIMEOUT(servers[1]->receivedSoFar().find(keyEvent('b')) != Bytes::npos, 20000);
        VncView::viewFor(&services[0]->record)->close();
        VncView::viewFor(&services[2]->record)->sendKeys({'c'});
        QTRY_VERIFY_WITH_TIMEOUT(servers[2]->receivedSoFar().find(keyEvent('c')) != Bytes::npos, 20000);
        QCOMPARE(servers[0]->received().find(keyEvent('b')), Bytes::npos);
        QCOMPARE(servers[1]->receivedSoFar().find(keyEvent('c')), Bytes::npos);
        QVERIFY(VncView::viewFor(&services[1]->record) && VncView::viewFor(&services[2]->record));
        QVERIFY(m_alerts.isEmpty());
    }

    // A server that never stops sending whole screens: the view keeps up without piling
    // anything up, and closing it ends its client at once.
    void endlessUpdatesWhileTheUserClosesTheView() {
        ServerScript script;
        script.width = 1024;
        script.height = 768;
        script.securityTypes = Bytes(1, '\x01');
        script.afterHandshake = solidUpdate(script.width, script.height, 0x11);
        script.flood = solidUpdate(script.width, script.height, 0x22) + solidUpdate(script.width, script.height, 0x33);
        ScriptedRfbServer server(script);
        RelayedService service("flood", server.port());
        ViewsCloseFirst closeFirst;
        QVERIFY(VncView::openRelayed(&service.record));
        QTRY_VERIFY_WITH_TIMEOUT(
            VncView::viewFor(&service.record) && !VncView::viewFor(&service.record)->framebuffer().isNull(), 20000);
        const long startKib = residentKib();
        QTest::qWait(2000); // a few hundred megabytes of updates arrive meanwhile
        const long grownKib = residentKib() - startKib;
        qInfo("resident memory grew by %ld KiB under the flood", grownKib);
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer keeps freed memory in quarantine (256 MiB): the resident size says
        // nothing about what the client holds there.
#else
        QVERIFY2(grownKib < 64 * 1024, qPrintable(QString("grew by %1 KiB").arg(grownKib)));
#endif

        QElapsedTimer closing;
        closing.start();
        VncView::viewFor(&service.record)->close();
        QVERIFY(!VncView::viewFor(&service.record));
        // Reported, not asserted: a loaded machine may take longer.
        QTRY_COMPARE_WITH_TIMEOUT(sshhandler_vnc_view_running(), 0, 20000);
        qInfo("the view's RFB client ended %lld ms after the close", static_cast<long long>(closing.elapsed()));
        server.received(); // the server saw the client leave
        QVERIFY(m_alerts.isEmpty());
    }
};

QTEST_MAIN(VncViewTest)
#include "vnc_view_test.moc"
