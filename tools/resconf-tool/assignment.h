#pragma once
// One NAME=VALUE as new, set and import take it: the entry the client reads for that name, typed
// and checked by the entry's rule, or (an empty text) the entry's removal.
#include "clients/core/config/resconf.h"

#include <optional>
#include <string>

namespace resconf_tool {

struct Change {
    resconf_entry entry;
    bool remove = false;
};

// The change, or why the value is refused (naming the entry).
std::optional<std::string> toChange(const std::string &name, const std::string &value, bool allowPassword,
                                    Change &change);
// The same for "NAME=VALUE".
std::optional<std::string> toChange(const std::string &assignment, bool allowPassword, Change &change);

// The words a flag takes: 1/0, on/off, yes/no, true/false (any case); the value byte, or why not.
std::optional<std::string> flagByte(const std::string &value, char &byte);

} // namespace resconf_tool
