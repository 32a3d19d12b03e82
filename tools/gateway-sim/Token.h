#pragma once
// The demo token and the other secrets of the simulator: flicker codes, token responses and
// one-time passwords.
#include <string>
#include <string_view>

namespace gwsim {

// The response a demo token shows for a flicker code:
//   digest = HMAC-SHA256(key = secret, message = the code's characters as sent, upper-cased)
//   offset = digest[31] & 0x0f
//   value  = (digest[offset] & 0x7f) << 24 | digest[offset+1] << 16 | digest[offset+2] << 8 | digest[offset+3]
//   response = value mod 10^8, written as 8 decimal digits with leading zeros
// (RFC 4226's dynamic truncation on SHA-256, so any HMAC tool can recompute it.)
std::string demoTokenResponse(std::string_view code, std::string_view secret);

// A random flicker code: `pairs` upper-case hexadecimal digit pairs, each of value 00 to 3F.
std::string randomFlickerCode(int pairs);

// True for an even number of hexadecimal digits whose pairs all lie in 00..3F.
bool isValidFlickerCode(std::string_view code);

// A fresh one-time password: 32 lower-case hexadecimal digits from the system's random source.
std::string randomOneTimePassword();

// Compares two secrets in time that depends on their lengths only.
bool secretsEqual(std::string_view a, std::string_view b);

} // namespace gwsim
