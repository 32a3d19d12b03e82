#pragma once
// diff: two resconf files' entries side by side, by name, as the client takes them (the last entry
// of a name wins). For the question dpkg asks when a changed conffile meets a new version.
#include "tools/resconf-tool/command_line.h"

#include <ostream>

namespace resconf_tool {

// Exit status 0 when the client takes the same entries from both, 1 when they differ, 2 when a
// file cannot be read or does not load.
int diff(const Options &o, std::ostream &out, std::ostream &err);

} // namespace resconf_tool
