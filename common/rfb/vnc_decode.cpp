#include "common/rfb/vnc_decode.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/rfb/decode/rfb_quality.h"
#include "common/runtime/runtime.h"

namespace {

std::atomic<int32_t> preferred_encoding{RFB_ENCODING_TIGHT};
std::atomic<int> jpeg_quality{-1};
std::atomic<int> compress_level{-1};

// The channel's whole-buffer reads as the decoders' input.
class StreamInput final : public RfbInput {
public:
    explicit StreamInput(VncStream &stream) : m_stream(stream) {}
    bool read(void *dst, size_t size) override {
        if (size == 0)
            return true;
        unsigned char *bytes = nullptr;
        const int got = m_stream.read(&bytes, size);
        const bool complete = got > 0 && static_cast<size_t>(got) == size;
        if (complete)
            memcpy(dst, bytes, size);
        free(bytes);
        return complete;
    }

private:
    VncStream &m_stream;
};

bool set_rect(sshhandler_vnc_rect &out, const RfbRectHeader &rect, int32_t encoding, size_t bytes) {
    free(out.data); // the previous rectangle's consumer has released it
    out.data = nullptr;
    out.x = rect.x;
    out.y = rect.y;
    out.width = rect.width;
    out.height = rect.height;
    out.encoding = encoding;
    if (bytes == 0)
        return true;
    out.data = static_cast<uint8_t *>(calloc(bytes, 1));
    return out.data != nullptr;
}

} // namespace

void sshhandler_vnc_set_encoding_preference(int32_t preferred, int quality, int level) {
    preferred_encoding.store(preferred);
    jpeg_quality.store(quality);
    compress_level.store(level);
}

int sshhandler_vnc_quality_setting() {
    return jpeg_quality.load();
}

std::vector<uint8_t> sshhandler_vnc_set_encodings_bytes(int quality) {
    return rfb_set_encodings_message(rfb_client_encodings(preferred_encoding.load(), quality, compress_level.load()));
}

std::vector<uint8_t> sshhandler_vnc_set_encodings_bytes() {
    return sshhandler_vnc_set_encodings_bytes(RfbQualityChoice(jpeg_quality.load()).jpeg_quality());
}

int sshhandler_vnc_decode_rect(sshhandler_tunnel *tunnel, VncStream &stream, RfbDecoder &decoder,
                               const RfbRectHeader &rect) {
    StreamInput input(stream);
    RfbDecoded what = RfbDecoded::Nothing;
    const std::string error = decoder.decode(rect, input, &what);
    if (!error.empty()) {
        sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_VNC, "%s", error.c_str());
        return 0;
    }
    sshhandler_vnc_rect &out = *tunnel->vnc_rect;
    const RfbFramebuffer &fb = decoder.framebuffer();
    switch (what) {
    case RfbDecoded::Pixels:
        if (!set_rect(out, rect, RFB_ENCODING_RAW, size_t{rect.width} * rect.height * 4))
            break;
        fb.copy_out(rect.x, rect.y, rect.width, rect.height, out.data);
        return SSHHANDLER_VNC_RECT_HAND_OVER;
    case RfbDecoded::Cursor: {
        const RfbCursor &cursor = decoder.cursor();
        if (!set_rect(out, rect, RFB_ENCODING_CURSOR, cursor.pixels.size() * 4))
            break;
        for (size_t i = 0; i < cursor.pixels.size(); ++i)
            for (int b = 0; b < 4; ++b)
                out.data[i * 4 + b] = static_cast<uint8_t>(cursor.pixels[i] >> (8 * b));
        return SSHHANDLER_VNC_RECT_HAND_OVER;
    }
    case RfbDecoded::Resize: {
        const RfbRectHeader size{0, 0, fb.width(), fb.height(), RFB_ENCODING_DESKTOP_SIZE};
        if (!set_rect(out, size, RFB_ENCODING_DESKTOP_SIZE, size_t{fb.width()} * fb.height() * 4))
            break;
        tunnel->vnc_server_init->width = fb.width();
        tunnel->vnc_server_init->height = fb.height();
        SSHHANDLER_LOG(2, "rfb framebuffer resized to %ux%u", fb.width(), fb.height());
        return SSHHANDLER_VNC_RECT_HAND_OVER;
    }
    case RfbDecoded::LastRect:
        return SSHHANDLER_VNC_RECT_LAST;
    case RfbDecoded::Nothing:
        return SSHHANDLER_VNC_RECT_NOTHING;
    }
    sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_VNC, "cannot allocate a %ux%u rectangle (out of memory)",
                                  rect.width, rect.height);
    return 0;
}
