#pragma once
// How the tool shows one entry to a person: its value as show lists it, and what the client makes
// of it.
#include "clients/core/config/resconf.h"

#include <string>

namespace resconf_tool {

inline constexpr const char *kMask = "********";

// Lower-case hex pairs of the bytes.
std::string hex(const std::string &bytes);
// "on", "off", "off (byte 02)", a quoted text with control bytes escaped, 0x... for 'l' values;
// passwords masked unless showSecrets.
std::string shownValue(const resconf_entry &e, bool showSecrets);
// Why the client passes over the entry ("unknown name, ignored"), or "" when it reads it.
std::string note(const resconf_entry &e);

} // namespace resconf_tool
