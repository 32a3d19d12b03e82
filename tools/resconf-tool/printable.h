#pragma once
#include <string>

namespace resconf_tool {

// Bytes as they may go to a terminal: printable ASCII as is, everything else (and '\') as \xNN.
// Every text from a file or a peer passes through it before it is printed.
std::string printable(const std::string &bytes);

} // namespace resconf_tool
