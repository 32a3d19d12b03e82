// Management channel data from the gateway: the line splitter and the protocol state machine.
// The first byte of the input sets the chunk size, so lines split over chunks are covered too.
#include "common/mgt/mgt_protocol.h"
#include "common/runtime/runtime.h"

#include <cstddef>
#include <cstdint>

namespace {

void release_services() {
    sshhandler_service *s = sshhandler_service_next(nullptr);
    sshhandler_service_clear();
    while (s) {
        sshhandler_service *next = s->next;
        sshhandler_service_free(s);
        s = next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    sshhandler_mgt_actions actions;
    actions.send = [](const std::string &line) { return static_cast<int>(line.size()); };
    actions.bind = [](sshhandler_service *) {};
    actions.start_worker = [](sshhandler_tunnel *) {};
    sshhandler_mgt_protocol_reset(std::move(actions));
    const size_t chunk = 1 + data[0] % 64;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    size_t left = size - 1;
    while (left > 0) {
        size_t n = left < chunk ? left : chunk;
        sshhandler_mgt_channel_data(bytes, static_cast<long>(n), false);
        bytes += n;
        left -= n;
    }
    release_services();
    return 0;
}
