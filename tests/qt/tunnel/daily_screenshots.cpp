// Pictures for review of what a user meets in daily use: the alerts of a lost session, a changed
// host key, a missing configuration and a port another program holds, and a service window whose
// 60 buttons scroll. Writes daily-<case>.png into the folder given (default: the working folder).
#include "clients/core/config/bundle.h"
#include "clients/core/session/alert_advice.h"
#include "clients/qt/Seams.h"
#include "clients/qt/TunnelWnd.h"
#include "common/sshhandler.h"
#include "tests/core/launch/test_helpers.h"
#include "tests/support/paths.h"

#include <QApplication>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <filesystem>

namespace {

// Returns false only when the image could not be written. A window that is not exposed within 5
// seconds merely causes a warning, and the grab is still tried.
bool save(QWidget *widget, const QString &file) {
    if (!QTest::qWaitForWindowExposed(widget, 5000))
        qWarning("%s was not shown", qPrintable(file));
    // qWait keeps processing events, which gives pending layout and paint work 200 ms to finish
    // before the grab.
    QTest::qWait(200);
    if (widget->grab().save(file))
        return true;
    qWarning("cannot write %s", qPrintable(file));
    return false;
}

// The name becomes part of the file name, so "host-key" ends up in daily-alert-host-key.png. The
// advice is a std::string because it is computed at run time, while the other fields point to
// literals.
struct AlertCase {
    const char *name;
    const char *title;
    const char *text;
    std::string advice;
};

} // namespace

// The exit status is 0 only if every picture was saved. One failure sets it to 1 but does not stop
// the remaining pictures.
int main(int argc, char **argv) {
    QApplication app(argc, argv);
    const QString outDir = argc > 1 ? QString(argv[1]) : QString(".");
    AlertAdviceContext context;
    context.expectedKey = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
    context.offeredKey = "SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8\n"
                         "3f:0a:9c:41:77:12:de:ad:be:ef:00:11:22:33:44:55";
    std::vector<AlertCase> alerts = {
        {"lost-session", "remote host disconnected",
         "remote server disconnected: no answer from the gateway for 45 seconds",
         alert_advice(SSHHANDLER_ERR_DISCONNECTED, "remote server disconnected", context)},
        {"host-key", "server does not match key within client",
         "public key saved in client and the one saved in server does not match",
         alert_advice(SSHHANDLER_ERR_HOSTKEY, nullptr, context)},
        {"missing-resconf", "Your copy of the Pelmora Client is incomplete or corrupt", "internal error",
         missing_configuration_advice("/opt/pelmora/Resources/resconf")},
    };
    // A separate context keeps the port holder out of the advice for the other cases.
    AlertAdviceContext taken;
    taken.portHolder = PortHolder{4711, "nc"};
    const char *takenText = "could not bind port 8080, please close any program listening on this port";
    alerts.push_back({"port-taken", "could not bind port for tunnel intranet", takenText,
                      alert_advice(SSHHANDLER_ERR_BIND, takenText, taken)});
    int status = 0;
    for (const AlertCase &c : alerts) {
        // The box lives for one pass of the loop, so each alert is gone before the next appears.
        // show() returns at once, where a modal exec() would wait for a click.
        auto box = seams::makeAlert(c.title, c.text, QString::fromStdString(c.advice));
        box->show();
        if (!save(box.get(), outDir + "/daily-alert-" + c.name + ".png"))
            status = 1;
    }

    // The bundle directory must be switched first, since resourceDir() is then used to create the
    // folder and place the logo before the service window is set up.
    bundle::setBundleDirForTests(testsupport::makeTempDir("daily_screenshots"));
    std::filesystem::create_directories(bundle::resourceDir());
    std::filesystem::copy_file(testsupport::sourcePath("clients/qt/resources/logo300.png"),
                               bundle::resourceDir() + "/logo300.png");
    sshhandler_command = new sshhandler_command_struct;
    // More than a 1280 x 900 screen holds.
    const char *types[] = {"rdp", "vnc", "https", "echo", "ica"};
    // The types repeat every five entries: "service 1" is rdp with 3000, "service 6" is rdp again
    // with 3005, and "service 60" is ica with 3059.
    for (int i = 0; i < 60; ++i)
        testService("service " + std::to_string(i + 1), types[i % 5], {}, static_cast<uint32_t>(3000 + i));
    TunnelWnd *wnd = TunnelWnd::sharedTunnelWnd();
    wnd->initWithTunnel();
    // Half the maximum puts the view mid-list, so a range of 600 scrolls to 300. If no child has
    // this object name, the picture is taken unscrolled.
    if (auto *scroll = wnd->window()->findChild<QScrollArea *>("serviceScroll"))
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum() / 2);
    if (!save(wnd->window(), outDir + "/daily-services-scrolled.png"))
        status = 1;
    wnd->killWindow();
    return status;
}
