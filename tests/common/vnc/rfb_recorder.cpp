/*
 * Takes one connection through the RFB login, then fetches the same screen twice over it: once raw
 * as the reference, once in the encodings under test while the bytes are copied into a stream.
 * Live socket and stored stream share one input interface, so the same decoder serves recording
 * and replay. The recording is switched on only while a rectangle's payload is decoded, which
 * keeps message headers out of the stream. Steps report by text, where an empty string means
 * success, and the first failure ends the run.
 */
#include "tests/common/vnc/rfb_recorder.h"

#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "common/rfb/vnc_auth.h"
#include "tests/support/tcp.h"

namespace vnctest {

namespace {

constexpr int kReadTimeoutMs = 30000;
// Bounds the wait when updates keep arriving without covering the area, for example ones that
// carry only cursor shapes.
constexpr int kMaxUpdates = 50;

uint16_t be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
// The bytes are widened to unsigned before shifting; as a promoted int, a first byte of 0x80 or
// more shifted by 24 would run into the sign bit.
uint32_t be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Server bytes from the socket, each read within a deadline; optionally copied into a recording.
class SocketInput final : public RfbInput {
public:
    explicit SocketInput(int fd) : m_fd(fd) {}
    bool read(void *dst, size_t size) override {
        if (size == 0)
            return true;
        if (!testsupport::recvExact(m_fd, dst, size, kReadTimeoutMs))
            return false;
        // Appended only after the whole read succeeded, so a failed read leaves no partial bytes
        // in the recording.
        if (m_recording)
            m_recording->append(static_cast<const char *>(dst), size);
        return true;
    }
    // Null switches copying off. The string is borrowed and must outlive the reads made while it
    // is set.
    void record(std::string *into) { m_recording = into; }

private:
    int m_fd;
    std::string *m_recording = nullptr;
};

// Bytes from memory, as the fuzz targets read them.
class MemoryInput final : public RfbInput {
public:
    explicit MemoryInput(const std::string &data) : m_data(data) {}
    bool read(void *dst, size_t size) override {
        // m_at never exceeds the data size, so the subtraction cannot wrap, whereas m_at + size
        // could for a huge size. With 10 bytes and m_at at 8, a read of 3 fails and leaves m_at at
        // 8.
        if (size > m_data.size() - m_at)
            return false;
        memcpy(dst, m_data.data() + m_at, size);
        m_at += size;
        return true;
    }
    bool done() const { return m_at == m_data.size(); }

private:
    // A reference, not a copy: the string must outlive this object.
    const std::string &m_data;
    size_t m_at = 0;
};

std::string handshake(int fd, const std::string &password, uint16_t &width, uint16_t &height) {
    uint8_t buffer[24];
    if (!testsupport::recvExact(fd, buffer, 12, kReadTimeoutMs) || !testsupport::sendAll(fd, "RFB 003.008\n", 12))
        return "no greeting";
    uint8_t count = 0;
    // The count is a single byte, so 255 entries hold the longest possible list.
    uint8_t types[255];
    if (!testsupport::recvExact(fd, &count, 1, kReadTimeoutMs) || count == 0 ||
        !testsupport::recvExact(fd, types, count, kReadTimeoutMs) || memchr(types, 2, count) == nullptr)
        return "no VNC authentication offered";
    uint8_t challenge[SSHHANDLER_VNC_CHALLENGE_SIZE];
    if (!testsupport::sendAll(fd, "\x02", 1) ||
        !testsupport::recvExact(fd, challenge, sizeof challenge, kReadTimeoutMs))
        return "no challenge";
    // The response replaces the challenge in the same buffer, which is then sent back. The four
    // bytes that follow are the security result, where zero means accepted.
    if (sshhandler_vnc_des_response(challenge, password.c_str(), password.size()) != 0 ||
        !testsupport::sendAll(fd, challenge, sizeof challenge) ||
        !testsupport::recvExact(fd, buffer, 4, kReadTimeoutMs) || be32(buffer) != 0)
        return "authentication failed";
    // The 1 asks for a shared session. The 24 bytes are the fixed part of ServerInit: width and
    // height at 0 and 2, the server's pixel format from 4, the name length at 20.
    if (!testsupport::sendAll(fd, "\x01", 1) || !testsupport::recvExact(fd, buffer, 24, kReadTimeoutMs))
        return "no ServerInit";
    width = be16(buffer);
    height = be16(buffer + 2);
    std::string name(be32(buffer + 20), '\0');
    if (!testsupport::recvExact(fd, name.data(), name.size(), kReadTimeoutMs))
        return "no desktop name";
    // The worker's pixel format.
    static const uint8_t pixelFormat[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    if (!testsupport::sendAll(fd, pixelFormat, sizeof pixelFormat))
        return "cannot send SetPixelFormat";
    return {};
}

// Coordinates go out high byte first: x = 300 becomes 1, 44. Without the incremental flag the
// server sends the area even if nothing changed.
bool requestUpdate(int fd, bool incremental, const Area &a) {
    const uint8_t message[10] = {3,
                                 static_cast<uint8_t>(incremental),
                                 static_cast<uint8_t>(a.x >> 8),
                                 static_cast<uint8_t>(a.x),
                                 static_cast<uint8_t>(a.y >> 8),
                                 static_cast<uint8_t>(a.y),
                                 static_cast<uint8_t>(a.width >> 8),
                                 static_cast<uint8_t>(a.width),
                                 static_cast<uint8_t>(a.height >> 8),
                                 static_cast<uint8_t>(a.height)};
    return testsupport::sendAll(fd, message, sizeof message);
}

// Reads updates, asking for more after each, until the pixel rectangles have covered the area.
// Every rectangle goes through the decoder.
std::string readScreen(int fd, SocketInput &input, RfbDecoder &decoder, const Area &area, RecordedScreen *record) {
    std::vector<int32_t> *encodings = record ? &record->encodings : nullptr;
    std::string *recording = record ? &record->stream : nullptr;
    const RfbFramebuffer &fb = decoder.framebuffer();
    // One flag per framebuffer pixel, so overlapping rectangles count once. For a 4x1 area, a 3x1
    // rectangle at x 0 takes left from 4 to 1, and a 2x1 at x 2 then takes it to 0, not below.
    std::vector<bool> covered(size_t{fb.width()} * fb.height(), false);
    size_t left = size_t{area.width} * area.height;
    for (int update = 0; update < kMaxUpdates; ++update) {
        uint8_t head[4];
        input.record(nullptr);
        if (!input.read(head, 1))
            return "no server message";
        // Bells and clipboard text end the run too, since only framebuffer updates are parsed
        // here.
        if (head[0] != 0)
            return "unexpected server message " + std::to_string(head[0]);
        if (!input.read(head + 1, 3))
            return "cannot read the update's rectangle count";
        const uint16_t count = be16(head + 2);
        for (uint16_t i = 0; i < count; ++i) {
            input.record(nullptr);
            uint8_t header[12];
            if (!input.read(header, sizeof header))
                return "cannot read a rectangle header";
            const RfbRectHeader rect{be16(header), be16(header + 2), be16(header + 4), be16(header + 6),
                                     static_cast<int32_t>(be32(header + 8))};
            // The header was read with recording off and is added by hand; the payload follows
            // through the input as the decoder pulls it, so the stream holds exactly what was
            // consumed.
            if (recording)
                recording->append(reinterpret_cast<const char *>(header), sizeof header);
            input.record(recording);
            if (encodings)
                encodings->push_back(rect.encoding);
            RfbDecoded what = RfbDecoded::Nothing;
            std::string error = decoder.decode(rect, input, &what);
            if (!error.empty())
                return error;
            // Offsets include the four size bytes at the front: a first raw rectangle of 2x1 ends
            // at 4 + 12 + 8 = 24.
            if (record)
                record->rectEnds.push_back(recording->size());
            // This marker ends the update early, whatever count the header announced; reading on
            // would take the next message for a rectangle.
            if (what == RfbDecoded::LastRect)
                break;
            // Cursor shapes and other pseudo-rectangles paint nothing on the screen, so they must
            // not count as coverage.
            if (what == RfbDecoded::Pixels)
                for (uint16_t y = rect.y; y < rect.y + rect.height; ++y)
                    for (uint16_t x = rect.x; x < rect.x + rect.width; ++x)
                        if (x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height &&
                            !covered[size_t{y} * fb.width() + x]) {
                            covered[size_t{y} * fb.width() + x] = true;
                            --left;
                        }
        }
        input.record(nullptr);
        // Tested only after the whole update is read, so the next phase on this connection starts
        // at a message boundary.
        if (left == 0)
            return {};
        if (!requestUpdate(fd, true, area))
            return "cannot ask for more";
    }
    return "the screen was not covered after " + std::to_string(kMaxUpdates) + " updates";
}

bool sendEncodings(int fd, const std::vector<int32_t> &encodings) {
    const std::vector<uint8_t> message = rfb_set_encodings_message(encodings);
    return testsupport::sendAll(fd, message.data(), message.size());
}

} // namespace

std::vector<int32_t> forcedEncodings(int32_t encoding, int quality) {
    std::vector<int32_t> list = {encoding, RFB_ENCODING_CURSOR, RFB_ENCODING_EXTENDED_DESKTOP_SIZE,
                                 RFB_ENCODING_DESKTOP_SIZE, RFB_ENCODING_LAST_RECT};
    // A negative quality offers no JPEG level; 8 adds the level 0 number plus 8.
    if (quality >= 0)
        list.push_back(RFB_ENCODING_JPEG_QUALITY_0 + quality);
    return list;
}

// Rows are joined without gaps, so pixel x, y is at index y * width + x.
std::vector<uint32_t> framebufferPixels(const RfbFramebuffer &fb) {
    std::vector<uint32_t> pixels;
    pixels.reserve(size_t{fb.width()} * fb.height());
    for (uint16_t y = 0; y < fb.height(); ++y)
        pixels.insert(pixels.end(), fb.at(0, y), fb.at(0, y) + fb.width());
    return pixels;
}

std::string recordScreen(uint16_t port, const std::string &password, const std::vector<int32_t> &encodings,
                         RecordedScreen &out, Area area) {
    testsupport::Fd fd = testsupport::connectLoopback(port);
    if (!fd)
        return "cannot connect";
    std::string error = handshake(fd.get(), password, out.width, out.height);
    if (!error.empty())
        return error;
    SocketInput input(fd.get());
    const Area whole{0, 0, out.width, out.height};
    // An area with either side zero counts as the whole screen.
    if (area.width == 0 || area.height == 0)
        area = whole;
    // The reference in raw pixels, with the cursor drawn by the client (else the server would
    // paint it into the screen).
    RfbDecoder reference;
    // An empty error at this point means the decoder started and a send failed, hence the choice
    // of text below.
    if (!(error = reference.start(out.width, out.height)).empty() ||
        !sendEncodings(fd.get(), {RFB_ENCODING_RAW, RFB_ENCODING_CURSOR}) || !requestUpdate(fd.get(), false, whole))
        return error.empty() ? "cannot ask for the raw screen" : error;
    if (!(error = readScreen(fd.get(), input, reference, whole, nullptr)).empty())
        return "raw screen: " + error;
    out.reference = framebufferPixels(reference.framebuffer());

    RfbDecoder decoder;
    decoder.start(out.width, out.height);
    // Starts the stream afresh with the big-endian size: 1024x768 gives 04 00 03 00. The encodings
    // and rectEnds lists are appended to instead, so pass in an empty record.
    out.stream = {static_cast<char>(out.width >> 8), static_cast<char>(out.width), static_cast<char>(out.height >> 8),
                  static_cast<char>(out.height)};
    // The request must not be incremental: the server has already sent this screen raw and would
    // otherwise wait for changes.
    if (!sendEncodings(fd.get(), encodings) || !requestUpdate(fd.get(), false, area))
        return "cannot ask for the encoded screen";
    if (!(error = readScreen(fd.get(), input, decoder, area, &out)).empty())
        return "encoded screen: " + error;
    out.decoded = framebufferPixels(decoder.framebuffer());
    // Xvnc sends the cursor once per connection: with the raw screen, unless it changed since.
    out.cursor = decoder.cursor().width > 0 ? decoder.cursor() : reference.cursor();
    return {};
}

std::string replayStream(const std::string &stream, std::vector<uint32_t> *pixels, std::vector<RfbDecoded> *outcomes) {
    MemoryInput input(stream);
    uint8_t size[4];
    if (!input.read(size, sizeof size))
        return "no framebuffer size";
    RfbDecoder decoder;
    std::string error = decoder.start(be16(size), be16(size + 2));
    // A stream of only the size is valid and yields a framebuffer with no rectangles applied. A
    // last-rectangle marker does not stop the loop, because the stream keeps no update boundaries.
    while (error.empty() && !input.done()) {
        uint8_t header[12];
        if (!input.read(header, sizeof header))
            return "cut rectangle header";
        const RfbRectHeader rect{be16(header), be16(header + 2), be16(header + 4), be16(header + 6),
                                 static_cast<int32_t>(be32(header + 8))};
        RfbDecoded what = RfbDecoded::Nothing;
        error = decoder.decode(rect, input, &what);
        if (error.empty() && outcomes)
            outcomes->push_back(what);
    }
    // Also filled after a decoder error, with what the framebuffer held by then; a cut header
    // returns earlier and leaves pixels untouched.
    if (pixels)
        *pixels = framebufferPixels(decoder.framebuffer());
    return error;
}

} // namespace vnctest
