/*
 * Turns a start without a usable display into one plain line on standard error and status 1.
 * beforeApplication must run before the application object is made and afterApplication after it:
 * in between, Qt's messages collect in heldBack, and a fatal one ends the process with that line.
 * Once the platform is up, the collected messages are printed and the earlier handler is back in
 * place. A platform that needs no display skips all of this.
 */
#include "clients/qt/DisplayCheck.h"

#include <QByteArray>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace display_check {
namespace {

const char *programName = "pelmora";
QtMessageHandler previousHandler = nullptr;
QStringList *heldBack = nullptr; // the messages of the platform's start, until it stood

QString displayName() {
    // Wayland is asked first, and a variable set to empty text counts as unset.
    if (const char *wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland)
        return QString::fromLocal8Bit(wayland);
    if (const char *x = std::getenv("DISPLAY"); x && *x)
        return QString::fromLocal8Bit(x);
    return {};
}

// The platform Qt will open: the -platform option, else QT_QPA_PLATFORM; none for the default.
const char *chosenPlatform(int argc, char **argv) {
    // The bound leaves out an option in last place, which has no value to return.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return argv[i + 1];
    return std::getenv("QT_QPA_PLATFORM");
}

// A platform that needs a display: the default (none chosen), xcb and wayland.
bool platformNeedsDisplay(const char *platform) {
    if (!platform || !*platform)
        return true;
    // Compared by prefix, so "wayland-egl" counts too, while "offscreen" does not.
    return std::strncmp(platform, "xcb", 3) == 0 || std::strncmp(platform, "wayland", 7) == 0;
}

void holdingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    // Qt aborts once the handler of a fatal message returns, so the process has to leave from
    // here. The messages held so far are dropped.
    if (type == QtFatalMsg) {
        const QByteArray line = noDisplayLine(programName, displayName()).toLocal8Bit() + "\n";
        ssize_t ignored = write(STDERR_FILENO, line.constData(), static_cast<size_t>(line.size()));
        (void)ignored;
        _exit(1);
    }
    if (heldBack) {
        // Formatted at once, because the context's pointers need not outlive the call.
        heldBack->append(qFormatLogMessage(type, context, message));
        return;
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

} // namespace

QString noDisplayLine(const char *program, const QString &display) {
    if (display.isEmpty())
        return QString("%1: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are unset); start it in a "
                       "desktop session")
            .arg(program);
    return QString("%1: cannot open a window on the display %2; start it in a desktop session").arg(program, display);
}

void beforeApplication(int argc, char **argv) {
    if (argc > 0 && argv[0] && *argv[0]) {
        const char *slash = std::strrchr(argv[0], '/');
        programName = slash ? slash + 1 : argv[0];
    }
    if (!platformNeedsDisplay(chosenPlatform(argc, argv)))
        return;
    if (displayName().isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(noDisplayLine(programName, {})));
        std::exit(1);
    }
    heldBack = new QStringList;
    previousHandler = qInstallMessageHandler(holdingHandler);
}

void afterApplication() {
    if (!heldBack)
        return;
    QStringList messages = std::move(*heldBack);
    delete heldBack;
    heldBack = nullptr;
    qInstallMessageHandler(previousHandler);
    // Already formatted, so they go straight to standard error instead of through a handler again.
    for (const QString &message : messages)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace display_check
