#pragma once
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using ServiceParameters = std::vector<std::pair<std::string, std::string>>;

// One service entry of the gateway's service list in its length-prefixed form: an 8-digit
// count, then per parameter a 3-digit key length, the key, a 12-digit value length, the value.
std::string serviceEntry(const ServiceParameters &parameters);

} // namespace testsupport
