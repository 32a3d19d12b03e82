#pragma once
// The text forms of a resconf file for configuration management: INI lines "NAME = VALUE" and a
// JSON object, both in file order. export writes them; import reads them into the entries new
// would write, so export then import gives back the same bytes.
#include "clients/core/config/resconf.h"

#include <optional>
#include <string>
#include <vector>

namespace resconf_tool {

// One NAME = VALUE of a text file, the value as new would take it on the command line.
struct TextAssignment {
    std::string name, value;
    std::string where; // "line 3" or "key \"port\"", for error texts
};

// The assignments of an INI or JSON text in order; every fault goes to errors (none is skipped
// silently), each naming its place. Duplicate names are faults: the client would take the last.
std::vector<TextAssignment> parseIni(const std::string &text, std::vector<std::string> &errors);
std::vector<TextAssignment> parseJson(const std::string &text, std::vector<std::string> &errors);

// The text forms of entries. Each entry must be exportable (below).
std::string toIni(const std::vector<resconf_entry> &entries);
std::string toJson(const std::vector<resconf_entry> &entries);

// Why the entry has no text form that import turns back into the same bytes (an unknown name, a
// type the name does not take, a flag byte other than 0 and 1, an empty or invalid text, a
// second entry of a name), or none. json: also a text that is not UTF-8.
std::optional<std::string> notExportable(const std::vector<resconf_entry> &entries, size_t index, bool json);

} // namespace resconf_tool
