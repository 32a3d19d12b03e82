/*
 * Escapes byte by byte: a newline becomes \x0a and a backslash \x5c, so an escape cannot be
 * confused with text that looks like one.
 */
#include "tools/resconf-tool/printable.h"

#include <cstdio>

namespace resconf_tool {

std::string printable(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

} // namespace resconf_tool
