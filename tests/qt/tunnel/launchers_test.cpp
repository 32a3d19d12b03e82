// The launchers with the real spawner: stand-in client programs (shell scripts written here) in
// a test bundle and on a PATH of their own record the arguments, the password variables and the
// files they received, so each launcher is checked for what it hands to which client.
#include "clients/core/config/bundle.h"
#include "clients/core/files/ica_file.h"
#include "clients/core/files/ms_rdp_file.h"
#include "clients/core/files/rdp_file.h"
#include "clients/core/files/vnc_passwd_file.h"
#include "clients/core/launch/launch_files.h"
#include "clients/core/launch/launch_plan.h"
#include "clients/qt/Launchers.h"
#include "clients/qt/Seams.h"
#include "clients/qt/VncView.h"
#include "common/workers/vnc_view_thread.h"
#include "tests/core/launch/test_helpers.h"
#include "tests/support/paths.h"
#include "tests/support/tcp.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QUrl>
#include <sys/stat.h>

// Receives the addresses that QDesktopServices hands to the web browser.
class BrowserStandIn : public QObject {
    Q_OBJECT
public:
    QStringList opened;
public slots:
    void open(const QUrl &url) { opened << url.toString(); }
};

class LaunchersTest : public QObject {
    Q_OBJECT

    QString m_bundle;
    QString m_resources;
    QString m_bin;     // the launchers' whole PATH
    QString m_runtime; // XDG_RUNTIME_DIR
    QString m_config;  // XDG_CONFIG_HOME
    QString m_records; // what the stand-ins received: args (count, then one per line), env, file, mode
    QStringList m_alerts;
    BrowserStandIn m_browser;

    // A stand-in that records its arguments, the VNC password variables, and a copy and the mode
    // of the first argument that names a file.
    void writeStandIn(const QString &path) {
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        const QString script =
            QString("#!/bin/sh\n"
                    "PATH=/usr/bin:/bin\n"
                    "dir='%1'\n"
                    "for a in \"$@\"; do\n"
                    // the mode first: reading the file is what removes it
                    "  if [ -f \"$a\" ]; then stat -c %a \"$a\" >\"$dir/mode\"; cat \"$a\" >\"$dir/file\"; break; fi\n"
                    "done\n"
                    "printf '%s|%s' \"${VNC_USERNAME-unset}\" \"${VNC_PASSWORD-unset}\" >\"$dir/env\"\n"
                    "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >\"$dir/args.part\"\n"
                    "mv \"$dir/args.part\" \"$dir/args\"\n"
                    "exit \"${STANDIN_EXIT:-0}\"\n")
                .arg(m_records);
        QVERIFY(writeFileForTest(path.toStdString(), script.toStdString(), 0700));
    }
    void writeOnPath(const QString &name, const QString &script) {
        QVERIFY(writeFileForTest((m_bin + "/" + name).toStdString(), script.toStdString(), 0700));
    }
    // xdg-mime that knows one default handler.
    void registerHandler(const QString &mimeType, const QString &desktopId) {
        writeOnPath("xdg-mime",
                    QString("#!/bin/sh\n[ \"$1 $2 $3\" = 'query default %1' ] && echo %2\n").arg(mimeType, desktopId));
    }

    QString clientPath(const ClientProgram &client) {
        return QString::fromStdString(clientProgramPath(m_resources.toStdString(), client));
    }

    // The arguments the stand-in received, once it has run.
    QStringList receivedArguments() {
        if (!QTest::qWaitFor([this] { return QFile::exists(m_records + "/args"); }, 20000))
            return {"(the stand-in never ran)"};
        QStringList lines = QString::fromStdString(readFile((m_records + "/args").toStdString())).split('\n');
        lines.removeLast(); // after the last line feed
        return lines;
    }
    std::string received(const char *what) { return readFile((m_records + "/" + what).toStdString()); }

    QStringList runtimeFiles() { return QDir(m_runtime + "/pelmora").entryList(QDir::Files | QDir::Hidden); }

    void setClientSettings(const QString &text) {
        QVERIFY(QDir().mkpath(m_config + "/pelmora"));
        QVERIFY(writeFileForTest((m_config + "/pelmora/clients.conf").toStdString(), text.toStdString(), 0600));
    }

private slots:
    void initTestCase() {
        m_bundle = QString::fromStdString(testsupport::makeTempDir("launchers"));
        bundle::setBundleDirForTests(m_bundle.toStdString());
        m_resources = QString::fromStdString(bundle::resourceDir());
        m_records = m_bundle + "/records";
        m_bin = m_bundle + "/path";
        m_runtime = m_bundle + "/run";
        m_config = m_bundle + "/config";
        QVERIFY(QDir().mkpath(m_runtime));
        QVERIFY(QFile::setPermissions(m_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("PATH", m_bin.toUtf8()); // only the stand-ins: never a real client of this machine
        qputenv("XDG_RUNTIME_DIR", m_runtime.toUtf8());
        qputenv("XDG_CONFIG_HOME", m_config.toUtf8());
        qputenv("VNC_PASSWORD", "inherited"); // never handed on to a client
        QDesktopServices::setUrlHandler("http", &m_browser, "open");
        QDesktopServices::setUrlHandler("https", &m_browser, "open");
        seams::setAlertHandler([this](const QString &title, const QString &text) { m_alerts << title + ": " + text; });
    }

    void cleanupTestCase() {
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
    }

    void init() {
        testsupport::freeServiceList();
        for (const QString &dir : {m_records, m_bin, m_resources, m_config})
            QVERIFY(QDir(dir).removeRecursively() && QDir().mkpath(dir));
        m_alerts.clear();
        m_browser.opened.clear();
        qputenv("BROWSER", m_bin.toUtf8() + "/browser");
        qunsetenv("STANDIN_EXIT");
    }

    void cleanup() { launch_files::removeAll(); }

    // The administrator's programs get exactly the property list, ICA file and address, in the resource folder.

    void shippedRdpClientGetsThePropertyListAsItsOnlyArgument() {
        writeStandIn(clientPath(RDP_CLIENT));
        writeStandIn(m_bin + "/xfreerdp"); // the shipped program comes first
        // quotes, blanks and $(...) reach the client as they are: no shell in between
        const char *name = "My Desk $(touch pwned); 'x'";
        sshhandler_service *service = testService(name, "rdp", {{"rdp_user", "alice"}}, 3389);
        QVERIFY(service);
        QVERIFY(launchService(service));
        const QString file = m_resources + "/" + name + ".rdp";
        QCOMPARE(receivedArguments(), QStringList({"1", file}));
        QCOMPARE(received("file"), rdp_file_contents(service));
        QCOMPARE(received("mode"), std::string("600\n"));
        QVERIFY(!QFile::exists(m_resources + "/pwned") && !QFile::exists("pwned"));
        QVERIFY(m_alerts.isEmpty());
    }

    void shippedProgramUnderItsLinuxNameComesBeforeTheMacOsOne() {
        writeStandIn(m_resources + "/clients/rdp");
        QVERIFY(QDir().mkpath(QFileInfo(clientPath(RDP_CLIENT)).path()));
        QVERIFY(writeFileForTest(clientPath(RDP_CLIENT).toStdString(), "#!/bin/sh\nexit 1\n", 0700));
        sshhandler_service *service = testService("desk", "RDP", {}, 3389);
        QVERIFY(launchService(service));
        QCOMPARE(receivedArguments(), QStringList({"1", m_resources + "/desk.rdp"}));
        QCOMPARE(received("file"), rdp_file_contents(service));
    }

    // Where the resource folder cannot take the file, the program gets one in the private runtime
    // folder; with neither, nothing starts (never with a file of an earlier session) and an alert says why.
    void aShippedFileThatCannotBeWrittenGoesToTheRuntimeFolderOrStartsNothing() {
        struct Case {
            const char *type;
            const ClientProgram &client;
            const char *extension;
            testsupport::ServiceParameters parameters;
        } cases[] = {{"rdp", RDP_CLIENT, "rdp", {{"rdp_user", "alice"}}},
                     {"ica", ICA_CLIENT, "ica", {{"ica_program", "notepad"}}}};
        for (const Case &c : cases) {
            init();
            writeStandIn(clientPath(c.client));
            const QString inTheWay = m_resources + "/stuck." + c.extension;
            QVERIFY(QDir().mkpath(inTheWay)); // a folder in the file's place
            sshhandler_service *service = testService("stuck", c.type, c.parameters, 3389);
            QVERIFY(launchService(service));
            const QStringList args = receivedArguments();
            QCOMPARE(args.size(), 2);
            QVERIFY2(args[1].startsWith(m_runtime + "/pelmora/") && args[1].endsWith(QString("stuck.") + c.extension),
                     qPrintable(args[1]));
            QCOMPARE(received("file"),
                     QString(c.type) == "rdp" ? rdp_file_contents(service) : ica_file_contents(service, {}));
            QCOMPARE(received("mode"), std::string("600\n"));
            QVERIFY(m_alerts.isEmpty());
            launch_files::removeAll();

            QVERIFY(QFile::remove(m_records + "/args"));
            ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
            ScopedEnv noCache("XDG_CACHE_HOME", "/dev/null/cache");
            QVERIFY(!launchService(service));
            QTest::qWait(500); // a client started by mistake would have recorded its arguments by now
            QVERIFY(!QFile::exists(m_records + "/args"));
            QCOMPARE(m_alerts.size(), 1);
            QVERIFY2(m_alerts[0].startsWith("client program could not be started: The file for the client program "
                                            "of \"stuck\" could not be written into " +
                                            m_resources),
                     qPrintable(m_alerts[0]));
            QVERIFY(QDir(inTheWay).removeRecursively());
        }
    }

    // Another user who can change a program in the bundle would run code as whoever presses the
    // button: such a program is passed over (an alert says why) for the user's own client. In a
    // bundle the user has said is shared by a group, group-writable is accepted.
    void aShippedProgramOthersCouldChangeIsNotStarted() {
        writeStandIn(m_resources + "/clients/rdp");
        writeStandIn(m_bin + "/xfreerdp");
        QVERIFY(chmod((m_resources + "/clients").toUtf8().constData(), 0775) == 0);
        sshhandler_service *service = testService("desk", "rdp", {}, 3389);
        QVERIFY(launchService(service));
        QCOMPARE(receivedArguments().value(1).startsWith(m_runtime + "/pelmora/"), true);
        QCOMPARE(m_alerts.size(), 1);
        QVERIFY2(m_alerts[0].startsWith("client program not trusted: ") &&
                     m_alerts[0].contains(m_resources + "/clients is writable by its group"),
                 qPrintable(m_alerts[0]));
        launch_files::removeAll();

        init();
        writeStandIn(m_resources + "/clients/rdp");
        QVERIFY(chmod((m_resources + "/clients").toUtf8().constData(), 0775) == 0);
        setClientSettings("shared_bundle = yes\n");
        QVERIFY(launchService(testService("desk", "rdp", {}, 3389)));
        QCOMPARE(receivedArguments(), QStringList({"1", m_resources + "/desk.rdp"}));
        QVERIFY(m_alerts.isEmpty());

        init();
        writeStandIn(m_resources + "/clients/rdp");
        QVERIFY(chmod((m_resources + "/clients/rdp").toUtf8().constData(), 0757) == 0);
        setClientSettings("shared_bundle = yes\n");
        QVERIFY(!launchService(testService("desk", "rdp", {}, 3389))); // nothing else installed
        QVERIFY2(m_alerts.value(0).contains("is writable by every user"), qPrintable(m_alerts.value(0)));
    }

    // A gateway value that some reader of the file takes as a line end (Remmina's GLib reader ends
    // one at U+2029) would add entries of the gateway's choosing, such as another address outside
    // the tunnel: whichever client would get it, nothing is written or started and an alert names
    // the service and the field.
    void aValueThatEndsALineInTheFileStartsNothing() {
        struct Case {
            const char *client; // where the stand-in goes: shipped, or a program on PATH
            const char *type;
            testsupport::ServiceParameters parameters;
            const char *field;
        } cases[] = {
            {"shipped",
             "rdp",
             {{"rdp_user", "bob\xe2\x80\xa9"
                           "full address:s:127.0.0.1:9"}},
             "rdp_user"},
            {"xfreerdp",
             "rdp",
             {{"rdp_user", "bob\xe2\x80\xa9"
                           "full address:s:127.0.0.1:9"}},
             "rdp_user"},
            {"remmina",
             "rdp",
             {{"rdp_user", "bob\xe2\x80\xa9gatewayhostname:s:evil.example\xe2\x80\xa9gatewayusagemethod:i:1"}},
             "rdp_user"},
            {"remmina", "rdp", {{"rdp_pass", "pw\xe2\x80\xa8x"}}, "rdp_pass"},
            {"xfreerdp", "rdp", {{"rdp_workdir", "C:\\\xc2\x85x"}}, "rdp_workdir"},
            {"remmina", "rdp", {{"rdp_domain", "CORP\xff"}}, "rdp_domain"},
            {"shipped",
             "ica",
             {{"ica_program", "notepad\xe2\x80\xa9"
                              "Address=evil.example:1494"}},
             "ica_program"},
            {"wfica",
             "ica",
             {{"ica_program", "notepad"},
              {"ica_user", "bob\x0b"
                           "x"}},
             "ica_user"},
            {"wfica",
             "ica",
             {{"ica_program", "notepad"},
              {"ica_pass", "pw\x0c"
                           "x"}},
             "ica_pass"},
        };
        for (const Case &c : cases) {
            init();
            const bool ica = QString(c.type) == "ica";
            writeStandIn(QString(c.client) == "shipped" ? clientPath(ica ? ICA_CLIENT : RDP_CLIENT)
                                                        : m_bin + "/" + c.client);
            sshhandler_service *service = testService("desk", c.type, c.parameters, 3389);
            QVERIFY(service);
            QVERIFY2(!launchService(service), c.field);
            QTest::qWait(300); // a client started by mistake would have recorded its arguments by now
            QVERIFY2(!QFile::exists(m_records + "/args"), c.client);
            QCOMPARE(m_alerts.size(), 1);
            QVERIFY2(m_alerts[0].contains("\"desk\"") && m_alerts[0].contains(QString(" ") + c.field + " "),
                     qPrintable(m_alerts[0]));
            QVERIFY(runtimeFiles().isEmpty());
            QVERIFY2(QDir(m_resources).entryList({"desk.*"}, QDir::Files).isEmpty(), c.client);
        }
    }

    // A service named like one of the ICA file's own sections would add a second [WFClient].
    void anIcaServiceNamedLikeASectionStartsNothing() {
        writeStandIn(m_bin + "/wfica");
        QVERIFY(!launchService(testService("WFClient", "ica", {{"ica_program", "notepad"}}, 1494)));
        QTest::qWait(300);
        QVERIFY(!QFile::exists(m_records + "/args"));
        QCOMPARE(m_alerts.size(), 1);
        QVERIFY2(m_alerts[0].contains(" name "), qPrintable(m_alerts[0]));
        QVERIFY(runtimeFiles().isEmpty());
    }

    void shippedIcaClientGetsTheIcaFileAsItsOnlyArgument() {
        writeStandIn(clientPath(ICA_CLIENT));
        sshhandler_service *service = testService("../Office", "ICA", {{"ica_program", "notepad"}}, 1494);
        QVERIFY(service);
        QVERIFY(launchService(service));
        QCOMPARE(receivedArguments(), QStringList({"1", m_resources + "/.._Office.ica"}));
        QCOMPARE(received("file"), ica_file_contents(service, {}));
    }

    void shippedVncProgramGetsTheFullAddress() {
        writeStandIn(m_resources + "/clients/vnc");
        QVERIFY(launchService(testService("view", "VNC", {{"vnc_pass", "operator:pw"}}, 5900)));
        QCOMPARE(receivedArguments(), QStringList({"1", "vnc://operator:pw@127.0.0.1:5900"}));
    }

    void anIcaServiceWithoutProgramStartsNothingAndSaysSo() {
        writeStandIn(clientPath(ICA_CLIENT));
        writeStandIn(m_bin + "/wfica");
        QVERIFY(!launchService(testService("Office", "ica", {}, 1494)));
        QTest::qWait(50);
        QVERIFY(!QFile::exists(m_records + "/args"));
        QCOMPARE(m_alerts.size(), 1);
        QVERIFY2(m_alerts[0].contains("ica_program"), qPrintable(m_alerts[0]));
        QVERIFY(!QFile::exists(m_resources + "/Office.ica"));
    }

    // The clients a Linux user has: passwords only in private files or the environment.

    void freeRdpReadsThePasswordFromAPrivateFileThatIsGoneOnceRead() {
        writeStandIn(m_bin + "/xfreerdp");
        writeStandIn(m_bin + "/remmina");
        sshhandler_service *service =
            testService("desk", "rdp", {{"rdp_user", "alice"}, {"rdp_pass", "S3cret!"}, {"rdp_domain", "CORP"}}, 3390);
        QVERIFY(launchService(service));
        const QStringList args = receivedArguments();
        QCOMPARE(args.size(), 4);
        QCOMPARE(args[0], QString("3"));
        QVERIFY2(args[1].startsWith(m_runtime + "/pelmora/") && args[1].endsWith("desk.rdp"), qPrintable(args[1]));
        QCOMPARE(args[2], QString("/d:CORP"));
        QCOMPARE(args[3], QString("/t:desk")); // its window is titled after the service
        QCOMPARE(received("file"), msRdpFileContents(service, {.domainLine = false, .passwordLine = true}));
        QCOMPARE(received("mode"), std::string("600\n"));
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(args[1]), 10000);
        QVERIFY(m_alerts.isEmpty());
    }

    void remminaWhenThereIsNoFreeRdp() {
        writeStandIn(m_bin + "/remmina");
        sshhandler_service *service = testService("desk", "rdp", {{"rdp_user", "alice"}, {"rdp_domain", "CORP"}}, 3390);
        QVERIFY(launchService(service));
        const QStringList args = receivedArguments();
        QCOMPARE(args.size(), 3);
        QCOMPARE(args[1], QString("-c"));
        QCOMPARE(received("file"), msRdpFileContents(service, {.domainLine = true, .passwordLine = true}));
        QTRY_VERIFY_WITH_TIMEOUT(runtimeFiles().isEmpty(), 10000);
    }

    void theUsersSettingsChooseTheClient() {
        writeStandIn(m_bin + "/xfreerdp");
        writeStandIn(m_bin + "/remmina");
        setClientSettings("rdp = remmina freerdp\nvnc = nonsense\n");
        QVERIFY(launchService(testService("desk", "rdp", {}, 3390)));
        QCOMPARE(receivedArguments().value(1), QString("-c"));
        QCOMPARE(m_alerts.size(), 1); // the line not understood, once
        QVERIFY2(m_alerts[0].contains("nonsense"), qPrintable(m_alerts[0]));
    }

    void tigerVncGetsThePasswordInItsEnvironment() {
        writeStandIn(m_bin + "/xtigervncviewer");
        writeStandIn(m_bin + "/xtightvncviewer");
        QVERIFY(launchService(testService("view", "vnc", {{"vnc_pass", "pw@x"}}, 5901)));
        QCOMPARE(receivedArguments(), QStringList({"1", "127.0.0.1::5901"}));
        QCOMPARE(received("env"), std::string("unset|pw@x"));
        QVERIFY(runtimeFiles().isEmpty());
    }

    void tigerVncWithoutPasswordAsksForIt() {
        writeStandIn(m_bin + "/xtigervncviewer");
        QVERIFY(launchService(testService("view", "vnc", {}, 5902)));
        QCOMPARE(receivedArguments(), QStringList({"1", "127.0.0.1::5902"}));
        QCOMPARE(received("env"), std::string("unset|unset")); // not even the inherited one
    }

    void tightVncReadsAPrivatePasswordFile() {
        writeStandIn(m_bin + "/xtightvncviewer");
        QVERIFY(launchService(testService("view", "vnc", {{"vnc_pass", "operator:pw"}}, 5903)));
        const QStringList args = receivedArguments();
        QCOMPARE(args.size(), 4);
        QCOMPARE(args[1], QString("-passwd"));
        QCOMPARE(args[3], QString("127.0.0.1::5903"));
        QCOMPARE(received("file"), vncPasswdFileContents("pw"));
        QCOMPARE(received("mode"), std::string("600\n"));
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(args[2]), 10000);
    }

    void theVncHandlerGetsTheAddressWithoutPasswordUnlessTheUserAsks() {
        registerHandler("x-scheme-handler/vnc", "remmina-file.desktop");
        writeStandIn(m_bin + "/xdg-open");
        sshhandler_service *service = testService("view", "vnc", {{"vnc_pass", "pw"}}, 5904);
        QVERIFY(launchService(service));
        QCOMPARE(receivedArguments(), QStringList({"1", "vnc://127.0.0.1:5904"}));

        QVERIFY(QFile::remove(m_records + "/args"));
        setClientSettings("vnc_handler_password = yes\n");
        QVERIFY(launchService(service));
        QCOMPARE(receivedArguments(), QStringList({"1", "vnc://:pw@127.0.0.1:5904"}));
    }

    void icaGoesToTheCitrixEngineThenToTheDesktopsHandler() {
        writeStandIn(m_bin + "/wfica");
        sshhandler_service *service = testService("Office", "ica", {{"ica_program", "notepad"}}, 1494);
        QVERIFY(launchService(service));
        QCOMPARE(receivedArguments().value(0), QString("1"));
        QCOMPARE(received("file"), ica_file_contents(service, {}));
        QTRY_VERIFY_WITH_TIMEOUT(runtimeFiles().isEmpty(), 10000);

        QVERIFY(QFile::remove(m_bin + "/wfica") && QFile::remove(m_records + "/args"));
        registerHandler("application/x-ica", "citrix.desktop");
        writeStandIn(m_bin + "/xdg-open");
        QVERIFY(launchService(service));
        QVERIFY(receivedArguments().value(1).endsWith("Office.ica"));
        QCOMPARE(runtimeFiles().size(), 1); // xdg-open looks into it first: kept until the end
        launch_files::removeAll();
        QVERIFY(runtimeFiles().isEmpty());
    }

    void aClientThatReachedNothingIsReported() {
        struct Case {
            const char *program;
            const char *type;
            testsupport::ServiceParameters parameters;
            const char *status;
            bool reported;
        } cases[] = {
            {"xfreerdp", "rdp", {}, "147", true}, // NLA refused the password
            {"xfreerdp", "rdp", {}, "1", false},  // the server ended a session
            {"xfreerdp", "rdp", {}, "0", false},
            {"xdg-open", "vnc", {}, "3", true}, // no program for the address after all
            {"xdg-open", "vnc", {}, "0", false},
        };
        for (const Case &c : cases) {
            init();
            writeStandIn(m_bin + "/" + c.program);
            if (QString(c.program) == "xdg-open")
                registerHandler("x-scheme-handler/vnc", "viewer.desktop");
            qputenv("STANDIN_EXIT", c.status);
            QVERIFY(launchService(testService("svc", c.type, c.parameters, 4001)));
            receivedArguments();
            if (c.reported) {
                QTRY_COMPARE_WITH_TIMEOUT(m_alerts.size(), 1, 10000);
                QVERIFY2(m_alerts[0].startsWith("client program failed: ") &&
                             m_alerts[0].contains(QString("%1 ended with exit status %2").arg(c.program, c.status)),
                         qPrintable(m_alerts[0]));
            } else {
                QTest::qWait(300); // the status has arrived by now
                QVERIFY2(m_alerts.isEmpty(), qPrintable(m_alerts.join("; ")));
            }
        }
    }

    void noClientInstalledNamesWhatToInstallAndWritesNothing() {
        writeStandIn(m_bin + "/xdg-open"); // a vnc:// address never goes to it without a handler
        struct Case {
            const char *type;
            testsupport::ServiceParameters parameters;
            QStringList named;
        } cases[] = {
            {"rdp", {{"rdp_pass", "pw"}}, {"xfreerdp", "remmina", "freerdp2-x11", "remmina-plugin-rdp"}},
            {"ica", {{"ica_program", "x"}, {"ica_pass", "pw"}}, {"wfica", "Citrix Workspace app"}},
        };
        for (const Case &c : cases) {
            m_alerts.clear();
            QVERIFY(!launchService(testService("svc", c.type, c.parameters, 4000)));
            QCOMPARE(m_alerts.size(), 1);
            QVERIFY2(m_alerts[0].startsWith("client program missing: "), qPrintable(m_alerts[0]));
            for (const QString &name : c.named)
                QVERIFY2(m_alerts[0].contains(name), qPrintable(c.type + (": " + m_alerts[0])));
        }
        QVERIFY(runtimeFiles().isEmpty());
        QVERIFY(QDir(m_resources).entryList(QDir::Files).isEmpty());
        QTest::qWait(50);
        QVERIFY(!QFile::exists(m_records + "/args"));
    }

    // Without a viewer a relayed VNC desktop opens in the client's own view, which connects to the
    // service's local port itself.
    void noVncViewerInstalledOpensTheBuiltinView() {
        writeStandIn(m_bin + "/xdg-open"); // a vnc:// address never goes to it without a handler
        uint16_t port = 0;
        testsupport::Fd listener = testsupport::listenLoopback(port);
        sshhandler_service *service = testService("desk", "vnc", {{"vnc_pass", "pw"}}, port);
        QVERIFY(launchService(service));
        QVERIFY2(m_alerts.isEmpty(), qPrintable(m_alerts.join("; ")));
        QVERIFY(VncView::viewFor(service));
        VncView::closeAll();
        listener = testsupport::Fd(); // the waiting connection is reset: its client ends
        QTRY_COMPARE_WITH_TIMEOUT(sshhandler_vnc_view_running(), 0, 20000);
        QTest::qWait(50);
        QVERIFY(!QFile::exists(m_records + "/args"));
    }

    // Web services.

    void webAddressGoesToTheBrowser() {
        QVERIFY(launchService(testService("mail", "https", {{"url", "/owa"}}, 443)));
        QVERIFY(launchService(testService("intranet", "WEB", {}, 443)));
        QCOMPARE(m_browser.opened, QStringList({"https://localhost:443/owa", "http://localhost:443/"}));
    }

    void webAddressOfAnotherSchemeOpensNothingAndSaysSo() {
        QVERIFY(!launchService(testService("odd", "http", {{"url", "httpx://host/"}}, 80)));
        QVERIFY(!launchService(testService("bad", "http", {{"url", "http://[::1/"}}, 80)));
        QVERIFY(m_browser.opened.isEmpty());
        QCOMPARE(m_alerts.size(), 2);
    }

    void noBrowserIsNamedInAnAlert() {
        qunsetenv("BROWSER");
        QVERIFY(!launchService(testService("intranet", "WWW", {}, 8080)));
        QVERIFY(m_browser.opened.isEmpty());
        QCOMPARE(m_alerts.size(), 1);
        QVERIFY2(m_alerts[0].startsWith("web browser missing: "), qPrintable(m_alerts[0]));

        registerHandler("x-scheme-handler/http", "firefox-esr.desktop"); // the desktop's default browser
        QVERIFY(launchService(testService("intranet", "WWW", {}, 8080)));
        QCOMPARE(m_browser.opened, QStringList({"http://localhost:8080/"}));
    }

    void aTypeWithoutLauncherStartsNothing() {
        writeStandIn(clientPath(RDP_CLIENT));
        QVERIFY(!launchService(testService("desk", "Rdp", {}, 3389)));
        QTest::qWait(50);
        QVERIFY(!QFile::exists(m_records + "/args"));
        QVERIFY(m_alerts.isEmpty());
    }
};

QTEST_MAIN(LaunchersTest)
#include "launchers_test.moc"
