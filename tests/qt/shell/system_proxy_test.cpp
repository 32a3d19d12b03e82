// Proxy detection through Qt's system proxy query (libproxy reads the environment here). The
// ctest runs set the environment: PELMORA_EXPECT_PROXY says what the query should find.
#include "clients/qt/SystemProxy.h"

#include <QCoreApplication>
#include <QTest>

#include <cstdio>
#include <cstdlib>

class SystemProxyTest : public QObject {
    Q_OBJECT
private slots:
    void gatewayThroughTheEnvironmentsProxy() {
        QVERIFY2(qEnvironmentVariableIsSet("PELMORA_EXPECT_PROXY"), "run by ctest, which sets the case");
        const QByteArray expected = qgetenv("PELMORA_EXPECT_PROXY"); // "host:port" or empty
        std::optional<FoundProxy> found = detectSystemProxy("gw.example.com", 2222);
        if (expected.isEmpty()) {
            QVERIFY(!found);
        } else {
            QVERIFY(found);
            QCOMPARE(QString::fromStdString(found->host + ":" + found->port), QString(expected));
        }
    }
    void excludedGatewayGoesDirect() {
        // no_proxy names it: the answer is a direct connection, which is no proxy.
        QVERIFY(!detectSystemProxy("direct.example.com", 22));
    }
    void unusableGatewayAddressIsNoProxy_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("no host") << "" << 22;
        QTest::newRow("blank in the host") << "gw example" << 22;
        QTest::newRow("port out of range") << "gw.example.com" << 70000;
        QTest::newRow("not ASCII") << QString::fromUtf8("g\u00fc.example") << 22;
    }
    void unusableGatewayAddressIsNoProxy() {
        QFETCH(QString, host);
        QFETCH(int, port);
        QVERIFY(!detectSystemProxy(host.toStdString(), port));
    }
};

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    SystemProxyTest test;
    int status = QTest::qExec(&test, argc, argv);
    // libproxy's PAC runner (JavaScriptCore) can crash in the exit-time teardown of Qt's libproxy
    // thread; the application never runs it either (it ends with _Exit).
    std::fflush(nullptr);
    std::_Exit(status);
}

#include "system_proxy_test.moc"
