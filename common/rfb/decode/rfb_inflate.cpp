/*
 * Feeds each rectangle's compressed bytes to a zlib stream that stays open between calls, because
 * later pieces may refer back to data of earlier ones. The stream starts on the first inflate
 * after construction or reset. Pieces must therefore come in the order received, and after an
 * error the stream cannot be relied on until reset.
 */
#include "common/rfb/decode/rfb_inflate.h"

RfbInflater::~RfbInflater() {
    reset();
}

void RfbInflater::reset() {
    if (m_started)
        inflateEnd(&m_stream);
    // Zeroed fields make the next inflateInit use zlib's default allocator and begin with no
    // input.
    m_stream = z_stream{};
    m_started = false;
}

static std::string zlib_error(const char *what, const z_stream &stream, int code) {
    std::string text = std::string("zlib data of the rectangle is corrupt (") + what + " " + std::to_string(code);
    if (stream.msg)
        text += std::string(": ") + stream.msg;
    return text + ")";
}

std::string RfbInflater::inflate(const uint8_t *input, size_t size, uint8_t *out, size_t limit, size_t *produced) {
    *produced = 0;
    if (!m_started) {
        if (inflateInit(&m_stream) != Z_OK)
            return "cannot start zlib (out of memory)";
        m_started = true;
    }
    m_stream.next_in = const_cast<Bytef *>(input);
    m_stream.avail_in = static_cast<uInt>(size);
    for (;;) {
        uint8_t probe = 0;
        const bool full = *produced == limit;
        // Once the output is full, one byte more shows whether the piece holds more than limit.
        m_stream.next_out = full ? &probe : out + *produced;
        m_stream.avail_out = full ? 1 : static_cast<uInt>(limit - *produced);
        const uInt before = m_stream.avail_out, input_before = m_stream.avail_in;
        int code = ::inflate(&m_stream, Z_SYNC_FLUSH);
        const size_t made = before - m_stream.avail_out;
        const bool progress = made > 0 || m_stream.avail_in != input_before;
        if (full && made > 0)
            return "zlib data of the rectangle inflates to more than the rectangle holds";
        if (!full)
            *produced += made;
        // Bytes left after the end of a stream belong to the next one, so the loop goes on with
        // the same output position.
        if (code == Z_STREAM_END) {
            // A server that ends its stream starts the next piece with a new one.
            inflateReset(&m_stream);
            if (m_stream.avail_in == 0)
                return {};
            continue;
        }
        // Z_BUF_ERROR is not fatal: with all input used it only means that zlib has nothing more
        // to give.
        if (code == Z_BUF_ERROR) {
            if (m_stream.avail_in == 0)
                return {};
            if (!progress)
                return zlib_error("inflate", m_stream, code);
            continue;
        }
        if (code != Z_OK)
            return zlib_error("inflate", m_stream, code);
        // Room left in the output shows that zlib holds nothing back; with a full buffer another
        // round has to ask.
        if (m_stream.avail_in == 0 && m_stream.avail_out > 0)
            return {};
    }
}
