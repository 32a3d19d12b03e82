#pragma once
// The leading decimal number of a text, the way atoi reads it (leading blanks and one sign
// allowed, anything after the digits ignored), but clamped instead of overflowing.
#include <string_view>

// False when the text has no digit after the blanks and the sign; else the number clamped to
// [min, max] in out.
bool sshhandler_leading_number(std::string_view text, long long min, long long max, long long &out);
