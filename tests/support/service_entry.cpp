#include "service_entry.h"

#include <cstdio>

namespace testsupport {

namespace {
std::string zeroPadded(size_t number, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*zu", width, number);
    return buf;
}
} // namespace

std::string serviceEntry(const ServiceParameters &parameters) {
    std::string entry = zeroPadded(parameters.size(), 8);
    for (const auto &[key, value] : parameters)
        entry += zeroPadded(key.size(), 3) + key + zeroPadded(value.size(), 12) + value;
    return entry;
}

} // namespace testsupport
