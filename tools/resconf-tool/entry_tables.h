#pragma once
// The table of every entry the client reads (name, type, default, meaning), from resconf_fields():
// printed by "resconf-tool entries" for people, for the bash completion (names) and, as roff and
// Markdown, for the manual and the README, which scripts/update-entry-tables fills from it.
#include <ostream>
#include <string>

namespace resconf_tool {

// format: text, names, man (a tbl table) or markdown. An exit status.
int listEntries(const std::string &format, std::ostream &out);

} // namespace resconf_tool
