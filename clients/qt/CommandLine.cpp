/*
 * Parses the command line in two passes around the creation of the application object. The first
 * pass sees the raw argv, so it lets Qt's own options through and answers help and version; the
 * second gets what is left and refuses unknown options, Qt names included, and positional
 * arguments. Both build a fresh Parser, so they share no state and know the same options. A usage
 * error ends the process on the spot.
 */
#include "clients/qt/CommandLine.h"

#include "clients/core/config/bundle.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <set>

namespace command_line {
namespace {

constexpr int usageStatus = 2;

// The options QGuiApplication and QApplication take from the command line themselves.
bool isQtOption(const QString &name) {
    // Names stand without dashes, as unknownOptionNames() reports them, so -platform and
    // --platform both match "platform".
    static const std::set<QString> names = {
        "platform",      "platformpluginpath",
        "platformtheme", "plugin",
        "qmljsdebugger", "qwindowgeometry",
        "qwindowicon",   "qwindowtitle",
        "reverse",       "session",
        "display",       "geometry",
        "style",         "stylesheet",
        "widgetcount",   "nograb",
        "dograb",        "sync",
        "name",          "title",
        "visual",        "ncols",
        "cmap",          "im",
        "inputstyle",    "fn",
        "font",          "bg",
        "background",    "fg",
        "foreground",    "btn",
        "button",
    };
    return names.count(name) > 0;
}

struct Parser {
    QCommandLineParser parser;
    QCommandLineOption help{{"h", "help"}, "Show this help and exit."};
    QCommandLineOption version{{"V", "version"}, "Show the version and exit."};

    Parser() {
        parser.setApplicationDescription(
            "The Pelmora Client: reads /etc/pelmora/resconf (or, when that does not exist, "
            "<bundle>/Resources/resconf) and shows the connect window or connects at once.\nSee pelmora(1).");
        // Qt's own options are single-dash words (-platform); they must not read as -p -l -a ...
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOption(help);
        parser.addOption(version);
    }
};

[[noreturn]] void usageError(const QString &text) {
    std::fprintf(stderr, "pelmora: %s\nusage: pelmora [Qt options]\n       pelmora --help | --version\n",
                 text.toLocal8Bit().constData());
    // _Exit runs no exit handlers and need not flush stdio, so the flush has to come first.
    std::fflush(nullptr);
    std::_Exit(usageStatus);
}

} // namespace

void handleBeforeApplication(int argc, char **argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    Parser p;
    bool ok = p.parser.parse(arguments);
    if (!ok) {
        // With "-platform xcb" the parse fails on platform and xcb counts as positional, so
        // positional arguments are not judged here; handleRest does that once Qt has taken its
        // options and their values.
        for (const QString &name : p.parser.unknownOptionNames())
            if (!isQtOption(name))
                usageError(p.parser.errorText());
    } else if (!p.parser.positionalArguments().isEmpty()) {
        // No Qt option stands before it whose value it could be.
        usageError("unexpected argument: " + p.parser.positionalArguments().constFirst());
    }
    // Also reached after a parse that failed only on Qt options, so "-style fusion --help" still
    // prints the help. With both options set, help wins over version.
    if (p.parser.isSet(p.help)) {
        // The usage line names the program, which needs an application object; a core one needs no display.
        int coreArgc = 1;
        // QCoreApplication goes on using the count and the array, so neither may be a temporary.
        char name[] = "pelmora";
        char *coreArgv[] = {name, nullptr};
        QCoreApplication core(coreArgc, coreArgv);
        std::fputs(p.parser.helpText().toLocal8Bit().constData(), stdout);
        std::fflush(stdout);
        std::exit(0);
    }
    if (p.parser.isSet(p.version)) {
        std::printf("pelmora %s\n", bundle::version().c_str());
        std::fflush(stdout);
        std::exit(0);
    }
}

void handleRest(const QStringList &arguments) {
    Parser p;
    if (!p.parser.parse(arguments))
        usageError(p.parser.errorText());
    if (!p.parser.positionalArguments().isEmpty())
        usageError("unexpected argument: " + p.parser.positionalArguments().constFirst());
}

} // namespace command_line
