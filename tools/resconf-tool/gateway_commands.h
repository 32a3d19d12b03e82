#pragma once
// The commands that talk to the gateway: pin (read and store its host key) and check (walk the
// client's connection steps). Neither logs in or prints a secret.
#include "tools/resconf-tool/command_line.h"

#include <ostream>

namespace resconf_tool {

int pin(const Options &o, std::ostream &out, std::ostream &err);
int check(const Options &o, std::ostream &out, std::ostream &err);

} // namespace resconf_tool
