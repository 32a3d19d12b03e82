#include "common/mgt/memory_return.h"

#include <cstddef>
#include <malloc.h>

namespace {

constexpr int kIdleBeforeTrimMs = 1000;
// Below this much free heap a trim gives back little and costs the next burst its page faults.
constexpr size_t kWorthTrimming = 1024 * 1024; // bytes

bool traffic_since_trim = false;

} // namespace

void sshhandler_memory_after_traffic() {
    traffic_since_trim = true;
}

int sshhandler_memory_trim_wait_ms() {
    return traffic_since_trim ? kIdleBeforeTrimMs : -1;
}

void sshhandler_memory_trim_idle() {
    if (!traffic_since_trim)
        return;
    traffic_since_trim = false;
    // The free bytes of every arena together.
    if (mallinfo2().fordblks >= kWorthTrimming)
        malloc_trim(0);
}
