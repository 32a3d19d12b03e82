// Whole-buffer channel input and output on non-blocking sessions.
//
// libssh2 reports EAGAIN only after it has processed every packet the socket held, so after
// EAGAIN nothing for this channel sits inside libssh2: waiting on the socket is safe. The wait
// follows libssh2_session_block_directions, so a write that waits for a window adjustment sleeps
// on POLLIN instead of spinning on an always-writable socket. After EAGAIN the same call is
// repeated with the same buffer, as libssh2 requires for a packet it has begun to send.
#include "common/ssh/channel_io.h"
#include "common/runtime/runtime.h"

#include "common/net/socket_wait.h"
#include "common/ssh/transport_fault.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace {

constexpr int READ_WAIT_MS = 1000;   // per wait; a read itself has no time limit
constexpr int WRITE_WAIT_MS = 10000; // per wait
constexpr int WRITE_MAX_TIMEOUTS = 1000;
// libssh2 1.10 widens a channel's window by the size a read asks for and then reads the socket
// until it runs dry: one read of a 1 GB rectangle let a flooding server send up to 1 GB inside a
// single call, which no stop request could interrupt and which libssh2 buffered in memory. Reads
// ask for at most this much at a time, so the window stays at its usual size.
constexpr size_t READ_PIECE = 256 * 1024;

std::mutex registry_mutex;
std::unordered_map<LIBSSH2_SESSION *, int> session_sockets;
std::unordered_map<LIBSSH2_CHANNEL *, LIBSSH2_SESSION *> channel_sessions;

// What a channel's waits and error texts need: its session and that session's socket.
struct ChannelHome {
    LIBSSH2_SESSION *session = nullptr;
    int fd = -1;
};

ChannelHome home_of(LIBSSH2_CHANNEL *channel) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    ChannelHome home;
    if (auto c = channel_sessions.find(channel); c != channel_sessions.end()) {
        home.session = c->second;
        if (auto s = session_sockets.find(home.session); s != session_sockets.end())
            home.fd = s->second;
    }
    return home;
}

// The number for error texts: the session's last error, or the call's own result without one.
int error_number(const ChannelHome &home, ssize_t result) {
    return home.session ? libssh2_session_last_errno(home.session) : static_cast<int>(result);
}

} // namespace

short sshhandler_session_wait_events(LIBSSH2_SESSION *session, short fallback) {
    int directions = libssh2_session_block_directions(session);
    short events = POLLPRI | POLLERR;
    if (directions & LIBSSH2_SESSION_BLOCK_INBOUND)
        events |= POLLIN;
    if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND)
        events |= POLLOUT;
    return events == (POLLPRI | POLLERR) ? static_cast<short>(events | fallback) : events;
}

void sshhandler_session_socket_set(LIBSSH2_SESSION *session, int fd) {
    if (!session)
        return;
    std::lock_guard<std::mutex> lock(registry_mutex);
    session_sockets[session] = fd;
}

void sshhandler_session_socket_forget(LIBSSH2_SESSION *session) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    session_sockets.erase(session);
    std::erase_if(channel_sessions, [session](const auto &entry) { return entry.second == session; });
}

int sshhandler_session_socket(LIBSSH2_SESSION *session) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto it = session_sockets.find(session);
    return it == session_sockets.end() ? -1 : it->second;
}

void sshhandler_channel_register(LIBSSH2_CHANNEL *channel, LIBSSH2_SESSION *session) {
    if (!channel || !session)
        return;
    std::lock_guard<std::mutex> lock(registry_mutex);
    channel_sessions[channel] = session;
}

void sshhandler_channel_forget(LIBSSH2_CHANNEL *channel) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    channel_sessions.erase(channel);
}

LIBSSH2_SESSION *sshhandler_channel_session(LIBSSH2_CHANNEL *channel) {
    return home_of(channel).session;
}

namespace {

// How one direction moves its bytes.
struct Transfer {
    bool writing;
    short wait_events; // what the socket wait asks for when libssh2 names no direction
    int wait_ms;       // per wait
    int max_timeouts;  // timed-out waits allowed in one call; -1: no limit
};

constexpr Transfer READING{false, POLLIN, READ_WAIT_MS, -1};
constexpr Transfer WRITING{true, POLLOUT, WRITE_WAIT_MS, WRITE_MAX_TIMEOUTS};

// Repeats step(offset) until size bytes moved: count, 0 at end of file, -1 with the last error.
template <typename Step> int move_all(LIBSSH2_CHANNEL *channel, size_t size, const Transfer &how, Step step) {
    if (size > INT_MAX) {
        sshhandler_set_last_error(SSHHANDLER_ERR_REMOTE_DISCONNECTED, "internal error: cant move %zu bytes", size);
        return -1;
    }
    const ChannelHome home = home_of(channel);
    size_t count = 0;
    int timeouts = 0;
    do {
        // A peer that keeps sending never lets the waits below see a stop request.
        if (sshhandler_cancel_requested()) {
            sshhandler_set_last_error(SSHHANDLER_ERR_REMOTE_DISCONNECTED, "stopped");
            return -1;
        }
        ssize_t n = step(count);
        if (n == 0 || n == LIBSSH2_ERROR_EAGAIN) {
            // Nothing moved: wait for the socket, unless there is nothing to move or nothing more comes.
            if (size == 0)
                break;
            if (libssh2_channel_eof(channel)) {
                sshhandler_set_last_error(SSHHANDLER_ERR_REMOTE_DISCONNECTED, "remote server disconnected (eof)");
                return 0;
            }
            int ready = home.fd >= 0
                            ? sshhandler_wait_socket(
                                  home.fd, sshhandler_session_wait_events(home.session, how.wait_events), how.wait_ms)
                            : (sshhandler_sleep_ms(1) ? 1 : -1);
            if (ready < 0) {
                sshhandler_set_last_error(SSHHANDLER_ERR_REMOTE_DISCONNECTED, "remote server disconnected (poll/%d)",
                                          errno);
                return -1;
            }
            if (ready == 0 && how.max_timeouts >= 0 && ++timeouts > how.max_timeouts) {
                sshhandler_set_last_error(SSHHANDLER_ERR_REMOTE_DISCONNECTED,
                                          "could not send data to remote server within 10 seconds (poll/%d)", errno);
                return -1;
            }
            continue;
        }
        if (n < 0) {
            sshhandler_session_note(home.session, n);
            sshhandler_set_last_error(SSHHANDLER_ERR_REMOTE_DISCONNECTED,
                                      how.writing ? "error writing to channel (write/%d)"
                                                  : "remote server disconnected (read/%d)",
                                      error_number(home, n));
            return -1;
        }
        count += static_cast<size_t>(n);
        // A read that got all its bytes succeeds even when the end of file came with them: a
        // peer's last message (an RFB server's refusal, say) often arrives with its channel's end.
        if ((how.writing || count < size) && libssh2_channel_eof(channel)) {
            sshhandler_set_last_error(SSHHANDLER_ERR_REMOTE_DISCONNECTED, "remote server disconnected (eof)");
            return 0;
        }
    } while (count < size);
    SSHHANDLER_LOG(4, how.writing ? "wrote %d bytes to channel" : "read %d bytes from channel",
                   static_cast<int>(count));
    return static_cast<int>(count);
}

} // namespace

int sshhandler_read_channel(LIBSSH2_CHANNEL *channel, unsigned char **out, size_t size) {
    SSHHANDLER_LOG_CALLED();
    unsigned char *buffer = static_cast<unsigned char *>(malloc(size ? size : 1));
    *out = buffer;
    if (!buffer) {
        sshhandler_set_last_error(SSHHANDLER_ERR_REMOTE_DISCONNECTED, "internal error: out of memory");
        return -1;
    }
    return move_all(channel, size, READING, [&](size_t offset) {
        return libssh2_channel_read_ex(channel, 0, reinterpret_cast<char *>(buffer) + offset,
                                       std::min(size - offset, READ_PIECE));
    });
}

int sshhandler_write_channel(LIBSSH2_CHANNEL *channel, const void *data, size_t length) {
    SSHHANDLER_LOG_CALLED();
    const char *bytes = static_cast<const char *>(data);
    return move_all(channel, length, WRITING, [&](size_t offset) {
        return libssh2_channel_write_ex(channel, 0, bytes + offset, length - offset);
    });
}
