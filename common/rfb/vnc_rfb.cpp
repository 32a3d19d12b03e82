#include "common/rfb/vnc_rfb.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "common/rfb/decode/rfb_quality.h"
#include "common/rfb/vnc_auth.h"
#include "common/rfb/vnc_decode.h"
#include "common/rfb/vnc_input.h"
#include "common/runtime/runtime.h"
#include "common/ssh/tunnels.h"

static_assert(SSHHANDLER_VNC_QUALITY_AUTOMATIC == rfb_quality::AUTOMATIC);
static_assert(SSHHANDLER_VNC_QUALITY_LOSSLESS == rfb_quality::LOSSLESS);

namespace {

struct FreeDeleter {
    void operator()(unsigned char *p) const { free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

// Largest piece of a skipped message payload held at once.
constexpr size_t SKIP_CHUNK = 65536; // bytes

constexpr uint8_t RFB_SECURITY_NONE = 1;
constexpr uint8_t RFB_SECURITY_VNC = 2;
constexpr uint8_t RFB_MSG_FRAMEBUFFER_UPDATE = 0;
constexpr uint8_t RFB_MSG_SET_COLOUR_MAP_ENTRIES = 1;
constexpr uint8_t RFB_MSG_SERVER_CUT_TEXT = 3;

uint16_t be16(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
void put16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// Reads exactly size bytes. A length of zero takes nothing from the stream and succeeds: an
// empty desktop name or an empty rectangle is legal RFB.
bool read_exact(VncStream &stream, size_t size, Buffer &out) {
    out.reset();
    if (size == 0)
        return true;
    unsigned char *raw = nullptr;
    int got = stream.read(&raw, size);
    out.reset(raw);
    return got > 0 && static_cast<size_t>(got) == size;
}

bool write_all(VncStream &stream, const void *data, size_t size) {
    int put = stream.write(data, size);
    return put > 0 && static_cast<size_t>(put) == size;
}

int fail(sshhandler_tunnel *tunnel, const char *text) {
    sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_VNC, "%s", text);
    return 0;
}

// Reads and drops size bytes in bounded pieces; a stop request ends it between pieces.
bool skip(VncStream &stream, uint64_t size) {
    while (size > 0) {
        if (sshhandler_cancel_requested())
            return false;
        size_t piece = size < SKIP_CHUNK ? static_cast<size_t>(size) : SKIP_CHUNK;
        Buffer ignored;
        if (!read_exact(stream, piece, ignored))
            return false;
        size -= piece;
    }
    return true;
}

// Workers waiting for a change of the command block; every change wakes them all.
std::mutex waiters_mutex;
std::vector<sshhandler_thread_waker> waiters;

void wake_waiters() {
    std::lock_guard<std::mutex> lock(waiters_mutex);
    for (const auto &waiter : waiters)
        sshhandler_thread_wake(waiter);
}

// Waits, woken by every change of the command block, until ready() holds. False on a stop request.
bool wait_for_block(const std::function<bool()> &ready) {
    sshhandler_command_changed_wake.store(wake_waiters, std::memory_order_release);
    sshhandler_thread_waker me = sshhandler_thread_current_waker();
    {
        std::lock_guard<std::mutex> lock(waiters_mutex);
        waiters.push_back(me);
    }
    const bool held = sshhandler_wait_until(ready, -1);
    std::lock_guard<std::mutex> lock(waiters_mutex);
    std::erase(waiters, me);
    return held;
}

bool block_is(uint32_t state, uint32_t command, const void *data) {
    auto *block = sshhandler_command;
    return block && block->state.load(std::memory_order_acquire) == state &&
           block->command.load(std::memory_order_relaxed) == command &&
           block->data.load(std::memory_order_relaxed) == data;
}

// Posts the tunnel's rectangle into the command block once it is idle, sends 805 and waits until
// the consumer releases the block; the release wakes the wait at once. False when the thread was
// asked to stop.
bool hand_over(sshhandler_tunnel *tunnel) {
    // Two workers, or a worker and the window's bind, never both take an idle block.
    while (!sshhandler_command_post_if_idle(SSHHANDLER_CMDSTATE_WAITING, SSHHANDLER_CMD_VNC_RECT, tunnel)) {
        if (!wait_for_block([] { return sshhandler_command_state() == SSHHANDLER_CMDSTATE_IDLE; }))
            return false;
    }
    sshhandler_callback_notext(SSHHANDLER_MSG_VNC_RECT);
    // Another worker may post its own rectangle right after the release: only ours counts.
    return wait_for_block([tunnel] { return !block_is(SSHHANDLER_CMDSTATE_WAITING, SSHHANDLER_CMD_VNC_RECT, tunnel); });
}

bool handed_over(const sshhandler_tunnel *tunnel) {
    return block_is(SSHHANDLER_CMDSTATE_WAITING, SSHHANDLER_CMD_VNC_RECT, tunnel);
}

// Counts the bytes read through it, so an update's size can be measured.
class CountingStream final : public VncStream {
public:
    explicit CountingStream(VncStream &stream) : m_stream(stream) {}
    uint64_t bytes() const { return m_bytes; }
    int read(unsigned char **out, size_t size) override {
        const int got = m_stream.read(out, size);
        m_bytes += got > 0 ? static_cast<uint64_t>(got) : 0;
        return got;
    }
    int write(const void *data, size_t length) override { return m_stream.write(data, length); }
    int read_byte(unsigned char *byte) override { return m_stream.read_byte(byte); }
    int send_some(const void *data, size_t length) override { return m_stream.send_some(data, length); }
    bool send_unfinished() override { return m_stream.send_unfinished(); }
    bool eof() override { return m_stream.eof(); }
    int last_error_number() override { return m_stream.last_error_number(); }
    int wait(const int *extras, size_t extra_count, int timeout_ms) override {
        return m_stream.wait(extras, extra_count, timeout_ms);
    }

private:
    VncStream &m_stream;
    uint64_t m_bytes = 0;
};

using Clock = std::chrono::steady_clock;
uint64_t microseconds(Clock::duration duration) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

// Payloads of the server messages the loop does not use; skipping them keeps their bytes from
// being taken for message types.
int skip_colour_map_entries(sshhandler_tunnel *tunnel, VncStream &stream) {
    Buffer head;
    if (!read_exact(stream, 5, head))
        return fail(tunnel, "cant read setcolourmapentries");
    if (!skip(stream, static_cast<uint64_t>(be16(head.get() + 3)) * 6))
        return fail(tunnel, "cant read setcolourmapentries colours");
    return 1;
}

// The server's clipboard goes to the user interface (807); a text beyond the bound is skipped.
int read_server_cut_text(sshhandler_tunnel *tunnel, VncStream &stream) {
    Buffer head;
    if (!read_exact(stream, 7, head))
        return fail(tunnel, "cant read servercuttext");
    const uint32_t length = be32(head.get() + 3);
    if (length > SSHHANDLER_VNC_MAX_CUT_TEXT) {
        SSHHANDLER_LOG(2, "rfb server clipboard text of %u bytes skipped (at most %zu)", length,
                       SSHHANDLER_VNC_MAX_CUT_TEXT);
        if (!skip(stream, length))
            return fail(tunnel, "cant read servercuttext text");
        return 1;
    }
    Buffer text;
    if (!read_exact(stream, length, text))
        return fail(tunnel, "cant read servercuttext text");
    sshhandler_vnc_worker_ref ref;
    ref.tid = tunnel->tid;
    ref.client_port = tunnel->vnc_client_port;
    std::string data(reinterpret_cast<const char *>(&ref), sizeof ref);
    if (length > 0)
        data.append(reinterpret_cast<const char *>(text.get()), length);
    sshhandler_callback_data(SSHHANDLER_MSG_VNC_CUT_TEXT, static_cast<uint32_t>(data.size()), data.data());
    return 1;
}

} // namespace

int sshhandler_vnc_alloc(sshhandler_tunnel *tunnel) {
    tunnel->vnc_client_init = static_cast<uint8_t *>(calloc(1, 1));
    tunnel->vnc_server_init = new (std::nothrow) sshhandler_vnc_server_init();
    tunnel->vnc_rect = new (std::nothrow) sshhandler_vnc_rect();
    if (tunnel->vnc_client_init && tunnel->vnc_server_init && tunnel->vnc_rect)
        return 0;
    sshhandler_vnc_release(tunnel);
    return -1;
}

bool sshhandler_vnc_handed_over(const sshhandler_tunnel *tunnel) {
    return handed_over(tunnel);
}

void sshhandler_vnc_release(sshhandler_tunnel *tunnel) {
    sshhandler_tunnel_free_vnc(tunnel, handed_over(tunnel));
}

int sshhandler_vnc_greeting(sshhandler_tunnel *tunnel, VncStream &stream) {
    SSHHANDLER_LOG_CALLED();
    constexpr size_t size = 12;
    Buffer greeting;
    if (!read_exact(stream, size, greeting))
        return fail(tunnel, "no greeting from rfb server");
    char text[size + 1];
    memcpy(text, greeting.get(), size);
    text[size] = '\0';
    int major = 0;
    int minor = 0;
    if (sscanf(text, "RFB %3d.%3d\n", &major, &minor) != 2)
        return fail(tunnel, "wrong rfb server greeting");
    SSHHANDLER_LOG(2, "rfb server version %d.%d", major, minor);
    if (major < 3 || (major == 3 && minor < 7))
        return fail(tunnel, "rfb server too old (<3.7)");
    char ours[size + 1];
    snprintf(ours, sizeof ours, "RFB %03d.%03d\n", 3, 7);
    if (!write_all(stream, ours, size))
        return fail(tunnel, "cant write greeting to server");
    return 1;
}

int sshhandler_vnc_authenticate(sshhandler_tunnel *tunnel, VncStream &stream, const VncPasswordSource *asked) {
    SSHHANDLER_LOG_CALLED();
    Buffer count;
    if (!read_exact(stream, 1, count))
        return fail(tunnel, "error in authentication (1)");
    Buffer types;
    if (!read_exact(stream, count.get()[0], types))
        return fail(tunnel, "error in authentication (2)");
    bool vnc_auth = false, none = false;
    for (size_t i = 0; i < count.get()[0]; ++i) {
        vnc_auth = vnc_auth || types.get()[i] == RFB_SECURITY_VNC;
        none = none || types.get()[i] == RFB_SECURITY_NONE;
    }
    // A viewer of our own takes a desktop without a password as it is; RFB 3.7 sends no
    // SecurityResult then. A pre-authenticating worker only ever logs in with its password.
    if (asked && none) {
        if (!write_all(stream, &RFB_SECURITY_NONE, 1))
            return fail(tunnel, "cant write auth type to server");
        SSHHANDLER_LOG(2, "rfb server needs no authentication");
        return 1;
    }
    if (!vnc_auth)
        return fail(tunnel, "server does not support password authentication");
    if (!write_all(stream, &RFB_SECURITY_VNC, 1))
        return fail(tunnel, "cant write auth type to server");

    Buffer challenge;
    if (!read_exact(stream, SSHHANDLER_VNC_CHALLENGE_SIZE, challenge))
        return fail(tunnel, "error in authentication (3)");
    std::string password;
    bool have_password = false;
    if (asked) {
        have_password = asked->ask(password);
    } else if (char *parm = tunnel->service ? sshhandler_service_parm(tunnel->service, "vnc_pass") : nullptr) {
        password = parm;
        have_password = true;
        explicit_bzero(parm, strlen(parm));
        free(parm);
    }
    int encrypted = have_password ? sshhandler_vnc_des_response(challenge.get(), password.data(), password.size()) : -1;
    explicit_bzero(password.data(), password.size());
    if (encrypted != 0)
        return fail(tunnel, asked ? "no vnc password given" : "no vnc password given in service");
    if (!write_all(stream, challenge.get(), SSHHANDLER_VNC_CHALLENGE_SIZE))
        return fail(tunnel, "cant write auth data type to server");

    Buffer result;
    if (!read_exact(stream, 4, result))
        return fail(tunnel, "error in authentication (4)");
    // The whole 32-bit number decides: 256 is a failure too.
    if (be32(result.get()) != 0)
        return fail(tunnel, "authentication failed (wrong password)");
    SSHHANDLER_LOG(2, "vnc authentication succeeded");
    return 1;
}

int sshhandler_vnc_client_init(sshhandler_tunnel *tunnel, VncStream &stream) {
    SSHHANDLER_LOG_CALLED();
    tunnel->vnc_client_init[0] = 1; // shared: other viewers stay connected
    if (!write_all(stream, tunnel->vnc_client_init, 1))
        return fail(tunnel, "cant write client init to server");
    Buffer head;
    if (!read_exact(stream, 24, head))
        return fail(tunnel, "error in authentication (5)");
    const unsigned char *p = head.get();
    sshhandler_vnc_server_init &init = *tunnel->vnc_server_init;
    init.width = be16(p);
    init.height = be16(p + 2);
    init.format.bits_per_pixel = p[4];
    init.format.depth = p[5];
    init.format.big_endian = p[6];
    init.format.true_colour = p[7];
    init.format.red_max = be16(p + 8);
    init.format.green_max = be16(p + 10);
    init.format.blue_max = be16(p + 12);
    init.format.red_shift = p[14];
    init.format.green_shift = p[15];
    init.format.blue_shift = p[16];
    memcpy(init.format.padding, p + 17, sizeof init.format.padding);
    init.name_length = be32(p + 20);
    free(init.name);
    init.name = nullptr;
    SSHHANDLER_LOG(2, "rfb framebuffer %ux%u, desktop name of %u bytes", init.width, init.height, init.name_length);
    if (init.width > SSHHANDLER_VNC_MAX_SIDE || init.height > SSHHANDLER_VNC_MAX_SIDE) {
        init.name_length = 0;
        sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_VNC, "framebuffer too large (%ux%u, at most %ux%u)",
                                      init.width, init.height, SSHHANDLER_VNC_MAX_SIDE, SSHHANDLER_VNC_MAX_SIDE);
        return 0;
    }
    if (init.name_length > SSHHANDLER_VNC_MAX_NAME) {
        uint32_t length = init.name_length;
        init.name_length = 0;
        sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_VNC, "desktop name too long (%u bytes, at most %u)",
                                      length, SSHHANDLER_VNC_MAX_NAME);
        return 0;
    }
    Buffer name;
    bool complete = read_exact(stream, init.name_length, name);
    init.name = name.release();
    if (!complete) {
        init.name_length = 0;
        return fail(tunnel, "error in authentication (6)");
    }
    return 1;
}

int sshhandler_vnc_set_pixel_format(VncStream &stream) {
    SSHHANDLER_LOG_CALLED();
    // Type 0, padding, then 32 bits per pixel, depth 24, little endian, true colour, 255 per
    // colour at shifts 16, 8 and 0, padding.
    static const unsigned char message[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    return write_all(stream, message, sizeof message) ? 1 : 0;
}

std::array<unsigned char, SSHHANDLER_VNC_UPDATE_REQUEST_SIZE>
sshhandler_vnc_update_request_bytes(int incremental, uint16_t x, uint16_t y, uint16_t width, uint16_t height) {
    std::array<unsigned char, SSHHANDLER_VNC_UPDATE_REQUEST_SIZE> message{
        3, static_cast<unsigned char>(incremental ? 1 : 0)};
    put16(message.data() + 2, x);
    put16(message.data() + 4, y);
    put16(message.data() + 6, width);
    put16(message.data() + 8, height);
    return message;
}

int sshhandler_vnc_update_request(VncStream &stream, int incremental, uint16_t x, uint16_t y, uint16_t width,
                                  uint16_t height) {
    SSHHANDLER_LOG_CALLED();
    const auto message = sshhandler_vnc_update_request_bytes(incremental, x, y, width, height);
    return write_all(stream, message.data(), message.size()) ? 1 : 0;
}

int sshhandler_vnc_read_update(sshhandler_tunnel *tunnel, VncStream &server, VncUpdateSize *size) {
    SSHHANDLER_LOG_CALLED();
    CountingStream stream(server);
    const Clock::time_point start = Clock::now();
    Clock::duration handing_over{};
    Buffer head;
    if (!read_exact(stream, 3, head))
        return fail(tunnel, "cant read framebufferupdate number of rectangles");
    const uint16_t count = be16(head.get() + 1);
    for (uint16_t i = 0; i < count; ++i) {
        Buffer header;
        if (!read_exact(stream, 12, header))
            return fail(tunnel, "cant read framebufferupdate rectangles");
        const unsigned char *p = header.get();
        const uint16_t x = be16(p), y = be16(p + 2), width = be16(p + 4), height = be16(p + 6);
        const int32_t encoding = static_cast<int32_t>(be32(p + 8));
        SSHHANDLER_LOG(3, "rfb rectangle %ux%u at %u,%u, encoding %d", width, height, x, y, encoding);
        // The decoder keeps every rectangle inside the framebuffer, which also bounds what a
        // server can make us allocate, and fills vnc_rect with plain pixels.
        const int decoded =
            sshhandler_vnc_decode_rect(tunnel, stream, *tunnel->vnc_decoder, {x, y, width, height, encoding});
        if (decoded == 0)
            return 0;
        if (decoded == SSHHANDLER_VNC_RECT_LAST)
            break;
        if (decoded == SSHHANDLER_VNC_RECT_HAND_OVER) {
            // The consumer's time is not the link's.
            const Clock::time_point handing = Clock::now();
            const bool handed = hand_over(tunnel);
            handing_over += Clock::now() - handing;
            if (!handed)
                return 0;
        }
    }
    if (size)
        *size = {1 + stream.bytes(), microseconds(Clock::now() - start - handing_over)};
    return 1;
}

// One server message after its type byte. 1, or 0 after recording the failure.
static int handle_message(sshhandler_tunnel *tunnel, VncStream &stream, uint8_t type, VncUpdateSize *size) {
    switch (type) {
    case RFB_MSG_FRAMEBUFFER_UPDATE:
        return sshhandler_vnc_read_update(tunnel, stream, size);
    case RFB_MSG_SET_COLOUR_MAP_ENTRIES:
        return skip_colour_map_entries(tunnel, stream);
    case RFB_MSG_SERVER_CUT_TEXT:
        return read_server_cut_text(tunnel, stream);
    default:
        return 1; // Bell and anything unknown carry nothing we use
    }
}

namespace {

// Server messages handled in one turn before the loop looks at its other descriptors again.
constexpr int MESSAGES_PER_TURN = 64;

// What the loop sends: bytes the channel has not taken yet (outbox) and bytes queued meanwhile.
// Nothing is added to the outbox while a send of it is cut in the middle of a packet, so the
// repeated send gets the same bytes.
struct Outgoing {
    std::string outbox;
    std::string queued;

    void queue(const unsigned char *bytes, size_t length) {
        queued.append(reinterpret_cast<const char *>(bytes), length);
    }
};

// Sends what the stream takes now. False after recording an error.
bool send_waiting(sshhandler_tunnel *tunnel, VncStream &stream, Outgoing &out) {
    if (!stream.send_unfinished() && !out.queued.empty()) {
        out.outbox += out.queued;
        out.queued.clear();
    }
    while (!out.outbox.empty()) {
        int put = stream.send_some(out.outbox.data(), out.outbox.size());
        if (put < 0) {
            sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_REMOTE_DISCONNECTED,
                                          "error writing to channel (write/%d)", stream.last_error_number());
            return false;
        }
        if (put == 0)
            return true;
        SSHHANDLER_LOG(4, "sent %d bytes to the rfb server", put);
        out.outbox.erase(0, static_cast<size_t>(put));
    }
    return true;
}

// Sends what waits and finishes a send cut in the middle, since the stream is read next. False
// after recording an error, or on a stop request.
bool send_before_reading(sshhandler_tunnel *tunnel, VncStream &stream, Outgoing &out) {
    if (!send_waiting(tunnel, stream, out))
        return false;
    while (stream.send_unfinished()) {
        if (stream.wait(nullptr, 0, 1000) < 0 || !send_waiting(tunnel, stream, out))
            return false;
    }
    return true;
}

// The local client that started the worker (the view) ends it by closing its connection. Nobody
// reads what it sends; that is dropped. False after recording its end.
bool local_client_stays(sshhandler_tunnel *tunnel, int fd) {
    char scratch[4096];
    for (int pieces = 0; pieces < 16; ++pieces) {
        ssize_t got = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (got > 0)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        if (got == 0)
            sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_LOCAL_DISCONNECTED, "local client disconnected (eof)");
        else
            sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_LOCAL_DISCONNECTED,
                                          "local client disconnected (recv/%d)", errno);
        return false;
    }
    return true;
}

} // namespace

int sshhandler_vnc_wait_fds(pollfd own, const int *extras, size_t extra_count, int timeout_ms) {
    constexpr size_t MAX_EXTRAS = 4;
    pollfd set[1 + MAX_EXTRAS];
    int bits[1 + MAX_EXTRAS];
    nfds_t count = 0;
    if (own.fd >= 0) {
        set[count] = own;
        bits[count++] = 1;
    }
    for (size_t i = 0; i < extra_count && i < MAX_EXTRAS; ++i)
        if (extras[i] >= 0) {
            set[count] = pollfd{extras[i], POLLIN | POLLPRI, 0};
            bits[count++] = 2 << i;
        }
    if (count == 0)
        return -1; // nothing could ever wake the wait
    int ready = sshhandler_poll(set, count, timeout_ms);
    if (ready < 0)
        return errno == ECANCELED ? -2 : -1;
    int result = 0;
    for (nfds_t i = 0; i < count; ++i)
        if (set[i].revents)
            result |= bits[i];
    return result;
}

int sshhandler_vnc_loop(sshhandler_tunnel *tunnel, VncStream &stream) {
    SSHHANDLER_LOG_CALLED();
    stream.start_loop();
    const sshhandler_vnc_server_init &init = *tunnel->vnc_server_init;
    // The size the last request covered: after a resize the whole new framebuffer is asked for.
    uint16_t requested_width = init.width, requested_height = init.height;
    Outgoing out;
    bool asked_for_encodings = false;
    RfbQualityChoice quality(sshhandler_vnc_quality_setting());
    int asked_quality = rfb_quality::LOSSLESS;
    // SetEncodings again whenever the quality to ask for changed, but never before the first
    // update is complete.
    auto ask_for_encodings = [&] {
        const int now = quality.jpeg_quality();
        if (asked_for_encodings && now == asked_quality)
            return;
        const std::vector<uint8_t> encodings = sshhandler_vnc_set_encodings_bytes(now);
        out.queue(encodings.data(), encodings.size());
        if (now == rfb_quality::LOSSLESS)
            SSHHANDLER_LOG(2, "rfb encodings asked for, lossless (link about %.1f Mbit/s)",
                           quality.bits_per_second() / 1e6);
        else
            SSHHANDLER_LOG(2, "rfb encodings asked for, jpeg quality %d (link about %.1f Mbit/s)", now,
                           quality.bits_per_second() / 1e6);
        asked_for_encodings = true;
        asked_quality = now;
    };
    VncInputRegistration input(tunnel->tid);
    const int input_fd = input.queue().wake_fd();
    for (;;) {
        if (sshhandler_cancel_requested())
            return -1;
        if (!send_waiting(tunnel, stream, out))
            return -1;
        // Drain before waiting: the SSH library may already hold bytes while the socket is quiet.
        // A server that never stops sending (a flood of Bells) must not keep a stop request out,
        // nor the local client's end. While a send is cut in the middle, nothing may be read.
        bool more = false;
        for (int handled = 0; !stream.send_unfinished(); ++handled) {
            if (sshhandler_cancel_requested())
                return -1;
            if (handled == MESSAGES_PER_TURN) {
                more = true;
                break;
            }
            unsigned char type = 0;
            int got = stream.read_byte(&type);
            if (got < 0) {
                sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_REMOTE_DISCONNECTED,
                                              "remote server disconnected (read/%d)", stream.last_error_number());
                return -1;
            }
            if (got == 1) {
                // The screen stays live. From the second update on, the next one is asked for as
                // soon as one arrives, so the server prepares it while this one is read and handed
                // over. The first is followed by the compact encodings the decoder reads, then the
                // request; a resize by a request for the whole new framebuffer.
                const bool update = type == RFB_MSG_FRAMEBUFFER_UPDATE;
                if (update && asked_for_encodings) {
                    const auto next_request =
                        sshhandler_vnc_update_request_bytes(1, 0, 0, requested_width, requested_height);
                    out.queue(next_request.data(), next_request.size());
                    if (!send_before_reading(tunnel, stream, out))
                        return -1;
                }
                VncUpdateSize size;
                if (handle_message(tunnel, stream, type, &size) != 1)
                    return -1;
                if (update) {
                    quality.measured(size.bytes, size.microseconds);
                    const bool first = !asked_for_encodings;
                    ask_for_encodings();
                    const bool resized = init.width != requested_width || init.height != requested_height;
                    requested_width = init.width;
                    requested_height = init.height;
                    if (first || resized) {
                        const auto next_request =
                            sshhandler_vnc_update_request_bytes(resized ? 0 : 1, 0, 0, init.width, init.height);
                        out.queue(next_request.data(), next_request.size());
                    }
                    if (!send_waiting(tunnel, stream, out))
                        return -1;
                }
            }
            if (stream.eof()) {
                sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_REMOTE_DISCONNECTED,
                                              "remote server disconnected (eof)");
                return -1;
            }
            if (got == 0)
                break;
        }
        // After a drain that ran dry the wait needs no limit; a stop request wakes it.
        const int extras[] = {tunnel->local_poll.fd.load(), input_fd};
        // Without an eventfd the input queue is looked at every 20 ms.
        int ready = stream.wait(extras, 2, more ? 0 : input_fd < 0 ? 20 : -1);
        if (ready == -2)
            return -1;
        if (ready < 0) {
            sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_INTERNAL,
                                          "error in network communication, poll() returned -1");
            return -1;
        }
        if ((ready & 2) && !local_client_stays(tunnel, extras[0]))
            return -1;
        if ((ready & 4) || input_fd < 0) {
            input.queue().take(out.queued);
            if (const std::optional<int> chosen = input.queue().take_quality()) {
                quality.set(*chosen);
                if (asked_for_encodings)
                    ask_for_encodings();
            }
        }
    }
}

namespace {
int callback_with_data(uint32_t type, uint32_t data_len, const void *data, const char *format, ...)
    SSHHANDLER_PRINTF(4, 5);
int callback_with_data(uint32_t type, uint32_t data_len, const void *data, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int r = sshhandler_callback_va(type, data_len, data, format, args);
    va_end(args);
    return r;
}
} // namespace

void sshhandler_vnc_send_ended(const sshhandler_tunnel *tunnel) {
    sshhandler_vnc_worker_ref ref;
    ref.tid = tunnel->tid;
    ref.client_port = tunnel->vnc_client_port;
    const char *text = tunnel->last_error_text ? tunnel->last_error_text : "";
    callback_with_data(SSHHANDLER_MSG_VNC_ENDED, sizeof ref, &ref, "%s", text);
}

int sshhandler_vnc_run(sshhandler_tunnel *tunnel, VncStream &stream, const VncPasswordSource *asked) {
    SSHHANDLER_LOG_CALLED();
    if (sshhandler_vnc_greeting(tunnel, stream) != 1 || sshhandler_vnc_authenticate(tunnel, stream, asked) != 1 ||
        sshhandler_vnc_client_init(tunnel, stream) != 1)
        return -1;
    if (sshhandler_vnc_set_pixel_format(stream) != 1)
        return -1;
    const sshhandler_vnc_server_init &init = *tunnel->vnc_server_init;
    // Every rectangle, the first update's raw ones too, goes through the connection's decoder, so
    // its copy of the framebuffer is whole when CopyRect refers to it.
    RfbDecoder decoder;
    const std::string error = decoder.start(init.width, init.height);
    if (!error.empty()) {
        sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_VNC, "%s", error.c_str());
        return -1;
    }
    struct Attached {
        sshhandler_tunnel *tunnel;
        ~Attached() { tunnel->vnc_decoder = nullptr; }
    } attached{tunnel};
    tunnel->vnc_decoder = &decoder;
    sshhandler_vnc_update_request(stream, 0, 0, 0, init.width, init.height);
    sshhandler_callback_notext(SSHHANDLER_MSG_VNC_READY);
    return sshhandler_vnc_loop(tunnel, stream);
}
