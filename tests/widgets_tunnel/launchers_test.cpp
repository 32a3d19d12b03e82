// The launchers with the real spawner: stand-in client programs (shell scripts written here) in
// a test bundle and a stand-in xdg-open on PATH record the arguments and the file they received.
#include "clients/core/bundle.h"
#include "clients/core/ica_file.h"
#include "clients/core/launch_plan.h"
#include "clients/core/rdp_file.h"
#include "clients/qt/Launchers.h"
#include "clients/qt/Seams.h"
#include "tests/core_launch/test_helpers.h"
#include "tests/support/paths.h"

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
    // Has to stay a slot of this name: setUrlHandler is given the string "open" and
    // QDesktopServices calls it through the meta-object.
    void open(const QUrl &url) { opened << url.toString(); }
};

class LaunchersTest : public QObject {
    Q_OBJECT

    QString m_resources;
    QString m_records; // what the stand-ins received: args (count, then one per line) and file
    QStringList m_alerts;
    BrowserStandIn m_browser;

    // A stand-in that records its arguments and a copy of the file named by the first one.
    void writeStandIn(const QString &path) {
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile script(path);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(
            QString("#!/bin/sh\n"
                    "dir='%1'\n"
                    "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >\"$dir/args.part\"\n"
                    "[ -f \"$1\" ] && cat \"$1\" >\"$dir/file\"\n"
                    "mv \"$dir/args.part\" \"$dir/args\"\n")
                .arg(m_records)
                .toUtf8());
        script.close();
        QVERIFY(chmod(QFile::encodeName(path).constData(), 0700) == 0);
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

    std::string receivedFile() { return readFile((m_records + "/file").toStdString()); }

private slots:
    void initTestCase() {
        const QString bundleDir = QString::fromStdString(testsupport::makeTempDir("launchers"));
        bundle::setBundleDirForTests(bundleDir.toStdString());
        m_resources = QString::fromStdString(bundle::resourceDir());
        m_records = bundleDir + "/records";
        QVERIFY(QDir().mkpath(m_resources) && QDir().mkpath(m_records));
        writeStandIn(clientPath(RDP_CLIENT));
        writeStandIn(clientPath(ICA_CLIENT));
        writeStandIn(bundleDir + "/bin/xdg-open");
        qputenv("PATH", (bundleDir + "/bin:").toUtf8() + qgetenv("PATH"));
        QDesktopServices::setUrlHandler("http", &m_browser, "open");
        QDesktopServices::setUrlHandler("https", &m_browser, "open");
        seams::setAlertHandler([this](const QString &title, const QString &text) { m_alerts << title + ": " + text; });
    }

    // The handlers refer to m_browser, a member of this object, so they are taken out before it is
    // destroyed.
    void cleanupTestCase() {
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
    }

    void init() {
        freeTestServices();
        QDir(m_records).removeRecursively();
        QVERIFY(QDir().mkpath(m_records));
        m_alerts.clear();
        m_browser.opened.clear();
    }

    void rdpClientGetsTheConnectionFileAsItsOnlyArgument() {
        // quotes, blanks and $(...) reach the client as they are: no shell in between
        const char *name = "My Desk $(touch pwned); 'x'";
        sshhandler_service *service = testService(name, "rdp", {{"rdp_user", "alice"}}, 3389);
        QVERIFY(service);
        QVERIFY(launchService(service));
        const QString file = m_resources + "/" + name + ".rdp";
        QCOMPARE(receivedArguments(), QStringList({"1", file}));
        QCOMPARE(receivedFile(), rdp_file_contents(service));
        QVERIFY(!QFile::exists(m_resources + "/pwned") && !QFile::exists("pwned"));
        QCOMPARE(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        QVERIFY(m_alerts.isEmpty());
    }

    void aFileThatCannotBeWrittenDoesNotStopTheLaunch() {
        const QString file = m_resources + "/stuck.rdp";
        QVERIFY(QDir().mkpath(file)); // a folder in the file's place
        const bool started = launchService(testService("stuck", "rdp", {}, 3389));
        QCOMPARE(receivedArguments(), QStringList({"1", file}));
        QVERIFY(QDir(file).removeRecursively());
        QVERIFY(started);
    }

    // An ICA client must not start with a file of an earlier session: nothing starts, an alert says why.
    void icaFileThatCannotBeWrittenStartsNothing() {
        const QString file = m_resources + "/stuck.ica";
        QVERIFY(QDir().mkpath(file)); // a folder in the file's place
        const bool started = launchService(testService("stuck", "ica", {{"ica_program", "notepad"}}, 1494));
        QVERIFY(QDir(file).removeRecursively());
        QVERIFY(!started);
        QTest::qWait(500); // a client started by mistake would have recorded its arguments by now
        QVERIFY(!QFile::exists(m_records + "/args"));
        QCOMPARE(m_alerts.size(), 1);
        QVERIFY(m_alerts[0].startsWith("client program could not be started: The file " + file));
    }

    void icaClientGetsTheIcaFileAsItsOnlyArgument() {
        sshhandler_service *service = testService("../Office", "ICA", {{"ica_program", "notepad"}}, 1494);
        QVERIFY(service);
        QVERIFY(launchService(service));
        QCOMPARE(receivedArguments(), QStringList({"1", m_resources + "/.._Office.ica"}));
        QCOMPARE(receivedFile(), ica_file_contents(service, {}));
    }

    void vncAddressGoesToTheOpenCommand() {
        sshhandler_service *service = testService("view", "VNC", {{"vnc_pass", "operator:pw"}}, 5900);
        QVERIFY(service);
        QVERIFY(launchService(service));
        QCOMPARE(receivedArguments(), QStringList({"1", "vnc://operator:pw@127.0.0.1:5900"}));
    }

    void webAddressGoesToTheBrowser() {
        QVERIFY(launchService(testService("mail", "https", {{"url", "/owa"}}, 443)));
        QVERIFY(launchService(testService("intranet", "WEB", {}, 443)));
        // The scheme follows the type and not the port: "WEB" gives http even on 443. Without a
        // url parameter the path is a single slash.
        QCOMPARE(m_browser.opened, QStringList({"https://localhost:443/owa", "http://localhost:443/"}));
    }

    void webAddressOfAnotherSchemeOpensNothing() {
        QVERIFY(!launchService(testService("odd", "http", {{"url", "httpx://host/"}}, 80)));
        QVERIFY(!launchService(testService("bad", "http", {{"url", "http://[::1/"}}, 80)));
        QVERIFY(m_browser.opened.isEmpty());
    }

    void missingClientProgramIsNamedInAnAlert() {
        const QString client = clientPath(ICA_CLIENT);
        QVERIFY(QFile::rename(client, client + ".away"));
        sshhandler_service *service = testService("Office", "ica", {{"ica_program", "notepad"}}, 1494);
        const bool started = launchService(service);
        QVERIFY(QFile::rename(client + ".away", client));
        QVERIFY(!started);
        QCOMPARE(m_alerts.size(), 1);
        QVERIFY2(m_alerts[0].contains(client), qPrintable(m_alerts[0]));
        QVERIFY(!QFile::exists(m_resources + "/Office.ica")); // nothing that may hold a password
    }

    void aTypeWithoutLauncherStartsNothing() {
        QVERIFY(!launchService(testService("desk", "Rdp", {}, 3389)));
        QTest::qWait(50);
        QVERIFY(!QFile::exists(m_records + "/args"));
        QVERIFY(m_alerts.isEmpty());
    }
};

QTEST_MAIN(LaunchersTest)
#include "launchers_test.moc"
