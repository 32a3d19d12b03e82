#include "tools/resconf-tool/entry_display.h"

#include "tools/resconf-tool/printable.h"

#include <cstdio>

namespace resconf_tool {

std::string hex(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

std::string shownValue(const resconf_entry &e, bool showSecrets) {
    if (resconf_is_secret(e.name) && !showSecrets)
        return kMask;
    if (e.type == RESCONF_TYPE_FLAG) {
        if (e.value[0] == 1 || e.value[0] == 0)
            return e.value[0] == 1 ? "on" : "off";
        std::string shown = "off (byte "; // step by step: GCC 12 warns wrongly about "literal" + string
        shown += hex(e.value);
        return shown + ")";
    }
    if (e.type == RESCONF_TYPE_TEXT)
        return "\"" + printable(e.value) + "\"";
    return "0x" + hex(e.value);
}

std::string note(const resconf_entry &e) {
    const resconf_field *f = resconf_find_field(e.name);
    if (e.type != RESCONF_TYPE_TEXT && e.type != RESCONF_TYPE_FLAG && e.type != RESCONF_TYPE_BINARY)
        return "unknown type, ignored";
    if (!f)
        return "unknown name, ignored";
    if (f->kind == resconf_field_kind::text && e.type != RESCONF_TYPE_TEXT)
        return "not a text, ignored";
    if (f->kind == resconf_field_kind::flag && e.type == RESCONF_TYPE_TEXT)
        return "not a flag, ignored";
    return "";
}

} // namespace resconf_tool
