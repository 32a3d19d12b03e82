// The RFB client against arbitrary server bytes: greeting, security handshake, ServerInit and
// the message loop with its framebuffer updates. The first input byte picks the length of the
// service's VNC password (0 to 9 characters); the rest is what the server sends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/rfb/vnc_rfb.h"
#include "common/sshhandler.h"
#include "fuzz/vnc_memory_stream.h"

namespace {

void discardLine(const char *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    static sshhandler_start_data_struct start = [] {
        sshhandler_start_data_struct s;
        s.loglevel = 5; // every log line's format runs too
        s.log_function = discardLine;
        return s;
    }();
    sshhandler_start_data.store(&start);

    const std::string password = std::string("password9").substr(0, data[0] % 10);
    std::string entry = "00000001008vnc_pass";
    char length[16];
    snprintf(length, sizeof length, "%012zu", password.size());
    entry += length + password;

    sshhandler_service service;
    service.name = const_cast<char *>("fuzz");
    service.entry = entry.data();
    sshhandler_tunnel tunnel;
    tunnel.service = &service;
    MemoryStream stream(data + 1, size - 1);
    // No command block: every hand-over passes at once.
    if (sshhandler_vnc_alloc(&tunnel) == 0)
        sshhandler_vnc_run(&tunnel, stream);
    sshhandler_vnc_release(&tunnel);
    free(tunnel.last_error_text);
    sshhandler_start_data.store(nullptr);
    return 0;
}
