// Takes the screenshots of the authentication window in docs/: run under Xvfb, e.g.
//   xvfb-run -a -s "-screen 0 1024x768x24" build/normal/bin/auth_screenshots docs
// Each picture is read back from the X server, so it shows what the token would see.
#include "clients/core/config/bundle.h"
#include "clients/core/config/resconf.h"
#include "clients/qt/AuthWnd.h"
#include "clients/qt/FlickerView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>
#include <cstdio>

namespace {

// Lets the pattern run until `paints` frames have been shown, then grabs the window from the screen.
bool shoot(const char *code, int paints, const QString &path, int plusClicks = 0) {
    AuthWnd *auth = AuthWnd::sharedAuthWnd();
    auth->initWithAuthType(0, code);
    for (int i = 0; i < plusClicks; ++i)
        auth->PlusBtnClicked();
    QWidget *window = auth->authWindow();
    auto *view = window->findChild<FlickerView *>("flickerView");
    int shown = 0;
    QObject::connect(view, &FlickerView::framePainted, [&shown](int) { ++shown; });
    QElapsedTimer clock;
    clock.start();
    while (shown < paints && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    view->stopFlickering();
    QCoreApplication::processEvents();
    const QPixmap picture = window->screen()->grabWindow(window->winId());
    auth->killWindow();
    if (picture.isNull() || !picture.save(path)) {
        std::fprintf(stderr, "could not save %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString(".");
    bool ok = shoot("00", 3, dir + "/auth-window-00.png");
    ok = shoot("3F", 3, dir + "/auth-window-3F.png") && ok;
    // A real-looking code stopped after its fourth frame, 0x2A: bars 1, 3 and 5 white.
    ok = shoot("0A1B352A0C17", 4, dir + "/auth-window-animated.png") && ok;
    // With the shipped logo above the pattern.
    QTemporaryDir bundleDir;
    resconf_settings_struct settings;
    if (bundleDir.isValid() && QDir(bundleDir.path()).mkpath("Resources") &&
        QFile::copy(PELMORA_SOURCE_DIR "/clients/qt/resources/logo460.png",
                    bundleDir.path() + "/Resources/logo460.png")) {
        bundle::setBundleDirForTests(bundleDir.path().toStdString());
        settings.show_logo_bitmap = 1;
        resconf_settings = &settings;
        ok = shoot("0A1B352A0C17", 4, dir + "/auth-window-logo.png") && ok;
        resconf_settings = nullptr;
        bundle::setBundleDirForTests("");
    } else {
        std::fprintf(stderr, "no logo to show\n");
        ok = false;
    }
    // Five steps up (scale 1.5): the window follows the pattern, the control row stays.
    ok = shoot("0A1B352A0C17", 14, dir + "/auth-window-scaled.png", 5) && ok;
    return ok ? 0 : 1;
}
