// Pictures of the connect window for review: writes connect-<case>.png into the folder given
// (default: the working folder). Run under Xvfb with QT_QPA_PLATFORM=xcb for real fonts.
#include "clients/qt/ConnectWnd.h"
#include "shell_fixture.h"
#include "tests/support/paths.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <filesystem>

using namespace shelltest;

namespace {

// One picture: its name becomes part of the file name, and each flag listed is set to 1 on top of
// fresh settings. A proxy given here is what the detector reports; nullopt means none was found.
struct Case {
    const char *name;
    std::vector<const char *> flags;
    bool logo;
    std::optional<FoundProxy> proxy;
};

} // namespace

// Runs the cases one after the other and goes on after a failed write, so one bad file does not
// cost the other pictures. The exit status is then 1.
int main(int argc, char **argv) {
    QApplication app(argc, argv);
    const QString outDir = argc > 1 ? QString(argv[1]) : QString(".");
    const std::vector<Case> cases = {
        {"logo-user-server-port-password-save",
         {"show_logo_bitmap", "show_username_box", "show_servername_box", "show_serverport_box", "show_password_box",
          "show_save_password_check"},
         true,
         std::nullopt},
        {"found-proxy-user-password",
         {"show_username_box", "show_password_box"},
         false,
         FoundProxy{"proxy.corp.example", "3128"}},
    };
    int status = 0;
    for (const Case &c : cases) {
        ShellFixture fx;
        // copy_file throws if the target exists, so the folder must not hold a logo yet.
        std::filesystem::copy_file(testsupport::sourcePath("clients/qt/resources/logo300.png"),
                                   fx.resourceDir() + "/logo300.png");
        auto &s = fx.freshSettings();
        for (const char *flag : c.flags)
            setFlag(s, flag, 1);
        resconf_replace_text(s.user, "alice");
        resconf_replace_text(s.host, "gw.example.com");
        resconf_replace_text(s.port, "22");
        resconf_replace_text(s.pass, "stored");
        ConnectWnd *wnd = ConnectWnd::sharedConnectWnd();
        auto proxy = c.proxy;
        // Captures its own copy and is installed before initConnect, which is when the window asks
        // for a proxy.
        wnd->setProxyDetector([proxy](const std::string &, int) { return proxy; });
        wnd->initConnect();
        QWidget *window = wnd->window();
        if (!QTest::qWaitForWindowExposed(window, 5000))
            qWarning("the window was not shown");
        // Gives the window a moment to settle before it is grabbed.
        QTest::qWait(200);
        const QString file = outDir + "/connect-" + c.name + ".png";
        if (!window->grab().save(file)) {
            qWarning("cannot write %s", qPrintable(file));
            status = 1;
        }
    }
    return status;
}
