/*
 * Scans once over blanks, an optional sign and digits, without consulting the locale, and writes
 * out only on success.
 */
#include "common/util/leading_number.h"

#include <climits>

namespace {
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
} // namespace

bool sshhandler_leading_number(std::string_view text, long long min, long long max, long long &out) {
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= text.size() || !is_digit(text[i]))
        return false;
    long long value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        // Each accepted step leaves value below LLONG_MAX / 10, so neither this multiplication nor
        // the later negation can overflow; further digits are still consumed.
        if (value < LLONG_MAX / 100) // past every useful clamp already; stop growing
            value = value * 10 + (text[i] - '0');
    }
    value = negative ? -value : value;
    out = value < min ? min : value > max ? max : value;
    return true;
}
