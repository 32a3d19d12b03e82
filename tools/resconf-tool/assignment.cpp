/*
 * Turns a name and a text value into a typed, checked entry change. The NAME=VALUE overload splits
 * its text and hands both halves to the other overload, which looks the name up and then treats
 * flags and texts separately. An empty optional means success; otherwise it holds the reason for
 * the refusal, and the change may be partly filled in and must not be used.
 */
#include "tools/resconf-tool/assignment.h"

#include "tools/resconf-tool/printable.h"
#include "tools/resconf-tool/values.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace resconf_tool {

std::optional<std::string> flagByte(const std::string &value, char &byte) {
    static const std::vector<std::string> on = {"1", "on", "yes", "true"}, off = {"0", "off", "no", "false"};
    std::string v = value;
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::find(on.begin(), on.end(), v) != on.end())
        byte = 1;
    else if (std::find(off.begin(), off.end(), v) != off.end())
        byte = 0;
    else
        return "bad flag value \"" + printable(value) + "\" (use 1/0, on/off, yes/no or true/false)";
    return std::nullopt;
}

// Nothing here sets change.remove back to false, so each call needs a fresh Change.
std::optional<std::string> toChange(const std::string &name, const std::string &value, bool allowPassword,
                                    Change &change) {
    resconf_entry &e = change.entry;
    e.name = name;
    const resconf_field *f = resconf_find_field(e.name);
    if (!f)
        return "unknown name \"" + printable(e.name) + "\" (resconf-tool entries lists them)";
    // An empty value passes without the permission, since for a text entry it stores no secret but
    // removes the entry.
    if (resconf_is_secret(e.name) && !allowPassword && !value.empty())
        return "writing " + e.name + " needs --allow-password: the file's scrambling is not encryption";
    // Flags are finished before the empty-value test, so an empty flag value is refused by
    // flagByte and not taken as a removal.
    if (f->kind == resconf_field_kind::flag) {
        e.type = RESCONF_TYPE_FLAG;
        char byte = 0;
        if (auto error = flagByte(value, byte))
            return e.name + ": " + *error;
        // One raw byte, 0 or 1, not the digit character.
        e.value = std::string(1, byte);
        return std::nullopt;
    }
    e.type = RESCONF_TYPE_TEXT;
    e.value = value;
    if (value.empty()) {
        // The client's own writer leaves empty texts out; an empty entry would reach the backend
        // as an empty host or port.
        change.remove = true;
        return std::nullopt;
    }
    if (value.size() > RESCONF_MAX_FIELD)
        return e.name + " is longer than 255 bytes";
    if (auto why = checkValue(e.name, value))
        return e.name + " \"" + printable(value) + "\" " + *why;
    return std::nullopt;
}

std::optional<std::string> toChange(const std::string &assignment, bool allowPassword, Change &change) {
    // Only the first equals sign splits: a=b=c gives name a and value b=c.
    auto eq = assignment.find('=');
    if (eq == std::string::npos) {
        std::string why = "\""; // built step by step: GCC 12 warns wrongly about "literal" + string
        why += printable(assignment);
        why += "\" is not NAME=VALUE";
        return why;
    }
    return toChange(assignment.substr(0, eq), assignment.substr(eq + 1), allowPassword, change);
}

} // namespace resconf_tool
