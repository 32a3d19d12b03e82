// The credential store against a real Secret Service (gnome-keyring in a private D-Bus session).
#include "clients/core/config/resconf.h"
#include "clients/core/user/credentials.h"
#include "clients/qt/BackendBridge.h"
#include "clients/qt/KeychainStore.h"
#include "clients/qt/MainLoop.h"
#include "common/runtime/runtime.h"
#include "shell_fixture.h"

#include <QTest>

#include <fstream>
#include <iterator>
#include <memory>

using namespace shelltest;

class KeychainTest : public QObject {
    Q_OBJECT
    std::unique_ptr<ShellFixture> fx;
    // A service name of its own, so a developer's real keyring is never touched.
    KeychainStore store{"Pelmora Client test"};

private slots:
    void initTestCase() {
#ifndef PELMORA_HAVE_QTKEYCHAIN
        QSKIP("built without QtKeychain");
#endif
        ShellFixture once;
        MainLoop::setUpApplication();
    }
    void init() {
        fx = std::make_unique<ShellFixture>();
        resconf_set_credential_store(&store);
    }
    void cleanup() {
        fx.reset();
    }

    void writeReadRemove() {
        QVERIFY(store.write("pass alice@gw:22", "s3cr3t"));
        QCOMPARE(store.read("pass alice@gw:22"), std::optional<std::string>("s3cr3t"));
        KeychainStore other{"Pelmora Client test"}; // what a later run of the client sees
        QCOMPARE(other.read("pass alice@gw:22"), std::optional<std::string>("s3cr3t"));
        QVERIFY(store.write("pass alice@gw:22", "changed"));
        QCOMPARE(other.read("pass alice@gw:22"), std::optional<std::string>("changed"));
        QVERIFY(store.remove("pass alice@gw:22"));
        QCOMPARE(store.read("pass alice@gw:22"), std::nullopt);
        QVERIFY(store.remove("pass alice@gw:22")); // nothing there: still fine
    }

    void rememberedPasswordsComeBackOnTheNextLoad() {
        auto &s = fx->freshSettings();
        resconf_replace_text(s.user, "alice");
        resconf_replace_text(s.host, "gw.example");
        resconf_replace_text(s.port, "22");
        resconf_replace_text(s.pass, "user-secret");
        resconf_replace_text(s.proxy_pass, "proxy-secret");
        resconf_remember_passwords(s);
        std::vector<unsigned char> image;
        QCOMPARE(resconf_serialize(image), 0);
        std::string file = fx->resourceDir() + "/resconf";
        QCOMPARE(resconf_write_file(file, image), 0);
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

        QCOMPARE(resconf_load(nullptr, 0, file.c_str()), 1);
        QCOMPARE(resconf_settings->pass, "user-secret");
        QCOMPARE(resconf_settings->proxy_pass, "proxy-secret");

        resconf_forget_passwords();
        QCOMPARE(resconf_load(nullptr, 0, file.c_str()), 1);
        QCOMPARE(resconf_settings->pass, nullptr);
        QCOMPARE(resconf_settings->proxy_pass, nullptr);
    }

    // "save password" off forgets every saved password, also those of other gateways and users,
    // and what a later run sees agrees.
    void removeAllForgetsEveryGateway() {
        QVERIFY(store.write("pass alice@gw:22", "a"));
        QVERIFY(store.write("proxy_pass alice@gw:22", "b"));
        QVERIFY(store.write("pass bob@other:2222", "c"));
        QVERIFY(store.remove("proxy_pass alice@gw:22"));
        QVERIFY(store.write("pass alice@gw:22", "a2")); // saved twice, listed once
        QVERIFY(store.removeAll());
        KeychainStore later{"Pelmora Client test"};
        for (const char *key : {"pass alice@gw:22", "proxy_pass alice@gw:22", "pass bob@other:2222"})
            QCOMPARE(later.read(key), std::nullopt);
        QVERIFY(later.removeAll()); // nothing left: still fine
        QVERIFY(store.write("pass carol@gw:22", "d"));
        QVERIFY(later.removeAll()); // a later run removes what an earlier one saved
        QCOMPARE(store.read("pass carol@gw:22"), std::nullopt);
    }

    void backendMessagesWaitWhileTheStoreIsAsked() {
        MainLoopBackendCallback(sshhandler_callback_passover_new(600, "meanwhile", 0, nullptr));
        store.read("anything"); // runs an event loop of its own
        QVERIFY(fx->alerts.empty());
        QTRY_COMPARE(fx->alerts.size(), size_t(1));
    }
};

QTEST_MAIN(KeychainTest)
#include "keychain_test.moc"
