// The VNC worker's message loop against arbitrary server bytes, from right after the handshake:
// framebuffer updates in any encoding the decoder reads, clipboard texts, colour maps and unknown
// messages, with the continuous update requests, and every handed-over rectangle taken by the user interface's consumer
// (copied into a framebuffer, released) as the view and the CLI do. The first two input bytes are the framebuffer's
// width and height (1 to 64); the rest is what the server sends.
#include <cstdint>
#include <vector>

#include "clients/core/session/vnc_framebuffer.h"
#include "clients/core/session/vnc_handover.h"
#include "common/rfb/decode/rfb_decode.h"
#include "common/rfb/vnc_rfb.h"
#include "common/sshhandler.h"
#include "fuzz/vnc_memory_stream.h"

namespace {

void discardLine(const char *) {}

struct Consumer {
    std::vector<uint32_t> pixels;
    int width = 0;
    int height = 0;
};
Consumer consumer;

// Runs on the worker's thread, inside the hand-over, as a single-threaded stand-in for the view.
int consume(sshhandler_callback_passover_struct *message) {
    if (message->type == SSHHANDLER_MSG_VNC_RECT) {
        if (const sshhandler_tunnel *tunnel = vnc_handed_over_tunnel())
            vnc_copy_rect(*tunnel->vnc_rect, consumer.pixels.data(), consumer.width, consumer.height,
                          static_cast<size_t>(consumer.width));
        vnc_release_rect();
    }
    sshhandler_callback_passover_free(message);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    static sshhandler_start_data_struct start = [] {
        sshhandler_start_data_struct s;
        s.loglevel = 5; // every log line's format runs too
        s.log_function = discardLine;
        s.callback = consume;
        return s;
    }();
    static sshhandler_command_struct block;
    sshhandler_start_data.store(&start);
    sshhandler_command = &block;

    sshhandler_service service;
    service.name = const_cast<char *>("fuzz");
    sshhandler_tunnel tunnel;
    tunnel.service = &service;
    if (sshhandler_vnc_alloc(&tunnel) == 0) {
        tunnel.vnc_server_init->width = static_cast<uint16_t>(1 + data[0] % 64);
        tunnel.vnc_server_init->height = static_cast<uint16_t>(1 + data[1] % 64);
        consumer.width = tunnel.vnc_server_init->width;
        consumer.height = tunnel.vnc_server_init->height;
        consumer.pixels.assign(static_cast<size_t>(consumer.width) * consumer.height, 0);
        // The decoder as the worker's RFB client sets it up after the handshake.
        RfbDecoder decoder;
        if (decoder.start(consumer.width, consumer.height).empty()) {
            tunnel.vnc_decoder = &decoder;
            MemoryStream stream(data + 2, size - 2);
            sshhandler_vnc_loop(&tunnel, stream);
            tunnel.vnc_decoder = nullptr;
        }
    }
    sshhandler_vnc_release(&tunnel);
    free(tunnel.last_error_text);
    sshhandler_command = nullptr;
    sshhandler_start_data.store(nullptr);
    return 0;
}
