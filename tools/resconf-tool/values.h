#pragma once
// The values resconf-tool writes: each text the client interprets is checked before it goes into
// a file, so a typo fails here with a clear reason instead of later in the client.
#include "clients/core/config/resconf.h"

#include <optional>
#include <string>

namespace resconf_tool {

// Why the value is not acceptable for that entry (by the entry's rule in resconf_fields()), or
// none when it is. Free texts (user, domain, key, ...) accept any text.
std::optional<std::string> checkValue(const std::string &name, const std::string &value);

// What a value of that rule must be, in a few words (for the tables of entries).
const char *ruleDescription(resconf_value_rule rule);

// A caution about a value that is valid but probably not what the administrator wants, or none.
std::optional<std::string> cautionFor(const std::string &name, const std::string &value);

// A host name (letters, digits, '-', '_' in dot-separated labels) or a dotted IPv4 address.
std::optional<std::string> checkHost(const std::string &host);
// A decimal port from 1 to 65535, digits only.
std::optional<std::string> checkPort(const std::string &port);

} // namespace resconf_tool
