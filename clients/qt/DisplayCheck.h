#pragma once
// A start without a usable display ends with one line on standard error and status 1, instead of
// Qt's abort (status 134) with advice to reinstall the application.
#include <QString>

namespace display_check {

// Before the application object, with its arguments (-platform counts): no display named at all
// for a windowing platform is said at once.
// Also makes a platform that cannot be opened (a display that does not answer) end the same way;
// the messages Qt prints while it tries are held back until the application object stands.
void beforeApplication(int argc, char **argv);

// Right after the application object was made: lets Qt's messages through again.
void afterApplication();

// The line said when no display can be used, for the display name (empty when none is set).
QString noDisplayLine(const char *program, const QString &display);

} // namespace display_check
