#pragma once
// The desktop application's command line: only --help/-h and --version/-V; the settings come from
// resconf. Help and version go to standard output with status 0, usage errors to standard error
// with status 2.
#include <QStringList>

namespace command_line {

// Before the application object exists, so that neither help nor a usage error needs a display:
// answers --help and --version and refuses options that neither this program nor Qt knows. Exits
// in those cases; returns when the application is to start.
void handleBeforeApplication(int argc, char **argv);

// After the application object has taken Qt's own options (-platform, -style, ...): whatever is
// left besides the program name is a usage error. Exits in that case.
void handleRest(const QStringList &arguments);

} // namespace command_line
