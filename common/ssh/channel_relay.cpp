// Non-blocking relay between a local socket and an SSH channel.
#include "common/ssh/channel_relay.h"

#include "common/ssh/transport_fault.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sys/socket.h>

void sshhandler_send_gate::after_call(LIBSSH2_SESSION *session, const void *who, long rc) {
    fault = sshhandler_session_note(session, rc);
    if (fault != 0) {
        owner = nullptr;
        return;
    }
    // A read that ran while another call's packet waits sent nothing of its own (see
    // read_without_sending): the packet, and the gate, stay that call's.
    if (rc == LIBSSH2_ERROR_EAGAIN && (libssh2_session_block_directions(session) & LIBSSH2_SESSION_BLOCK_OUTBOUND)) {
        if (owner == nullptr)
            owner = who;
    } else if (owner == who) {
        owner = nullptr;
    }
}

size_t sshhandler_read_without_sending(LIBSSH2_CHANNEL *channel) {
    unsigned long initial = 0;
    const unsigned long window = libssh2_channel_window_read_ex(channel, nullptr, &initial);
    const unsigned long floor = initial / 4 * 3;
    return window > floor ? window - floor : 0;
}

void sshhandler_relay::pending::keep(const char *data, size_t count) {
    // Only ever called while empty: each direction stops taking bytes while some wait.
    if (!bytes)
        bytes = std::make_unique<char[]>(std::max(count, SSHHANDLER_RELAY_BUFFER));
    memcpy(bytes.get(), data, count);
    offset = 0;
    length = count;
}

void sshhandler_relay::pending::consumed(size_t count) {
    offset += count;
    length -= count;
    if (length == 0) {
        bytes.reset();
        offset = 0;
    }
}

void sshhandler_relay::fail(failure where, uint32_t code, const char *format, ...) {
    if (m_error_code != 0)
        return;
    m_failed_at = where;
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    m_error_code = code;
    m_error_text = text;
}

sshhandler_relay::status sshhandler_relay::state() const {
    if (m_error_code != 0)
        return status::failed;
    if (m_local_eof && m_to_channel.length == 0)
        return status::local_closed;
    if (m_remote_eof && m_to_local.length == 0)
        return status::remote_closed;
    return status::open;
}

bool sshhandler_relay::libssh2_holds_work(LIBSSH2_CHANNEL *channel) const {
    if (!waiting_for_local() && (libssh2_poll_channel_read(channel, 0) || libssh2_channel_eof(channel)))
        return true;
    return waiting_for_channel() && libssh2_channel_window_write_ex(channel, nullptr) > 0;
}

short sshhandler_relay::local_events() const {
    short events = 0;
    if (!m_local_eof && m_to_channel.length == 0)
        events |= POLLIN | POLLPRI;
    if (m_to_local.length > 0)
        events |= POLLOUT;
    return events;
}

bool sshhandler_relay::tune_and_grant(LIBSSH2_SESSION *session, LIBSSH2_CHANNEL *channel, sshhandler_send_gate &gate,
                                      bool ran_dry) {
    const void *me = &m_window;
    // A grant that stopped half-way through its packet is finished by the same call with the
    // same amount: libssh2 1.10 counts the finishing call's amount, not the one it sent.
    unsigned long amount = m_window.unfinished_grant;
    if (gate.owner != me) {
        if (!gate.free_for(me))
            return true;
        // Nothing read yet: the window the channel was opened with carries the first answer,
        // which then waits for no grant of ours on the wire ahead of the client's first bytes.
        if (!m_window.read_any)
            return true;
        unsigned long room = libssh2_channel_window_read_ex(channel, nullptr, nullptr);
        if (m_making_way) {
            // A fixed, smaller window: enough to keep the transfer going, little to queue ahead
            // of the other's packets. Reads that find the socket dry now say nothing about the
            // free window, so none count.
            m_window.consumed = 0;
        } else if (ran_dry && m_window.consumed >= m_window.target / 2) {
            m_window.target = std::min(ceiling(), m_window.target * 2);
            m_window.consumed = 0;
        } else if (m_window.consumed >= 2 * static_cast<uint64_t>(m_window.target)) {
            m_window.target = std::max(floor(), m_window.target - m_window.target / 4);
            m_window.consumed = 0;
        }
        const uint32_t target = m_making_way ? std::min(SSHHANDLER_MAKE_WAY_WINDOW, ceiling()) : m_window.target;
        if (room >= target / 4 * 3)
            return true;
        amount = target - room;
    }
    unsigned int granted = 0;
    int rc = libssh2_channel_receive_window_adjust2(channel, amount, 1, &granted);
    gate.after_call(session, me, rc);
    m_window.unfinished_grant = gate.owner == me ? amount : 0;
    return rc != LIBSSH2_ERROR_EAGAIN;
}

bool sshhandler_relay::flow_fault(LIBSSH2_SESSION *session, long rc) {
    if (!sshhandler_flow_error(rc))
        return false;
    char *message = nullptr;
    libssh2_session_last_error(session, &message, nullptr, 0);
    SSHHANDLER_LOG(1, "the gateway sent beyond what the channel granted (%ld): %s", rc, message ? message : "");
    // Said of this channel alone: not a fault of the session's for the next call to find.
    libssh2_session_set_last_error(session, 0, nullptr);
    fail(failure::flow, SSHHANDLER_ERR_REMOTE_DISCONNECTED, "remote server disconnected (read/%ld)", rc);
    return true;
}

size_t sshhandler_relay::channel_to_local(LIBSSH2_SESSION *session, LIBSSH2_CHANNEL *channel, int fd, char *buffer,
                                          size_t size, sshhandler_send_gate &gate, size_t share) {
    const bool tuned = m_window.floor != 0;
    share = turn_share(share);
    if (tuned && gate.owner == &m_window && !tune_and_grant(session, channel, gate, false))
        return 0;
    size_t moved = 0;
    if (m_to_local.length > 0) {
        ssize_t sent = send(fd, m_to_local.bytes.get() + m_to_local.offset, m_to_local.length, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                fail(failure::local_write, SSHHANDLER_ERR_LOCAL_DISCONNECTED, "local client disconnected (send/%d)",
                     errno);
            return 0;
        }
        m_to_local.consumed(static_cast<size_t>(sent));
        moved = static_cast<size_t>(sent);
        if (m_to_local.length > 0)
            return moved;
    }
    const void *me = &m_to_local;
    while (moved < share || gate.owner == me) {
        // A call that holds the gate is repeated even after the relay failed, to free the session.
        if (gate.owner != me && (m_remote_eof || m_error_code != 0 || gate.fault != 0))
            break;
        size_t want = moved < share ? std::min(size, share - moved) : size;
        if (gate.owner == me) {
            // The same call again: libssh2 1.10 counts its own window grant, which this read
            // started, with the amount the repeated call computes from its length.
            want = m_unfinished_read != 0 ? m_unfinished_read : want;
        } else if (gate.owner != nullptr) {
            // Another call's packet waits for the socket: the session must still be read, or two
            // peers that both wait to write never go on; only a read that sends nothing may run.
            want = std::min(want, sshhandler_read_without_sending(channel));
            if (want == 0)
                break;
        } else if (tuned) {
            // The relay grants the window itself (after the read, once the bytes went out), so
            // libssh2 need not send one of its own first, which would go beyond the relay's
            // target; a window too narrow for any such read is granted first.
            size_t quiet = sshhandler_read_without_sending(channel);
            if (quiet == 0 && m_window.read_any) {
                if (!tune_and_grant(session, channel, gate, false))
                    break;
                quiet = sshhandler_read_without_sending(channel);
            }
            if (quiet > 0)
                want = std::min(want, quiet);
        }
        ssize_t got = libssh2_channel_read_ex(channel, 0, buffer, want);
        gate.after_call(session, me, got);
        m_unfinished_read = gate.owner == me ? want : 0;
        if (got == LIBSSH2_ERROR_EAGAIN) {
            // Nothing more has arrived for this channel.
            if (tuned && gate.owner == nullptr)
                tune_and_grant(session, channel, gate, *m_window.socket_dry);
            break;
        }
        if (flow_fault(session, got))
            break;
        if (got < 0) {
            fail(failure::channel_read, SSHHANDLER_ERR_REMOTE_DISCONNECTED, "remote server disconnected (read/%d)",
                 libssh2_session_last_errno(session));
            break;
        }
        if (gate.fault != 0)
            break; // a packet of the session was lost: these bytes may come after a hole
        if (got == 0) {
            if (libssh2_channel_eof(channel))
                m_remote_eof = true;
            break;
        }
        size_t done = 0;
        while (done < static_cast<size_t>(got)) {
            ssize_t sent = send(fd, buffer + done, static_cast<size_t>(got) - done, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    fail(failure::local_write, SSHHANDLER_ERR_LOCAL_DISCONNECTED, "local client disconnected (send/%d)",
                         errno);
                break;
            }
            done += static_cast<size_t>(sent);
        }
        moved += static_cast<size_t>(got); // what did not go out waits in m_to_local, and goes first
        if (tuned) {
            m_window.consumed += static_cast<uint64_t>(got);
            m_window.read_any = true;
        }
        if (m_error_code != 0)
            break;
        if (done < static_cast<size_t>(got)) {
            m_to_local.keep(buffer + done, static_cast<size_t>(got) - done);
            break;
        }
        if (tuned && !tune_and_grant(session, channel, gate, false))
            break;
    }
    return moved;
}

long sshhandler_relay::write_channel(LIBSSH2_SESSION *session, LIBSSH2_CHANNEL *channel, const char *data,
                                     size_t length, sshhandler_send_gate &gate) {
    const void *me = &m_to_channel;
    size_t done = 0;
    while (done < length && gate.free_for(me)) {
        ssize_t wrote = libssh2_channel_write_ex(channel, 0, data + done, length - done);
        gate.after_call(session, me, wrote);
        if (wrote == LIBSSH2_ERROR_EAGAIN || wrote == 0)
            break; // window full or socket full: wait
        if (wrote < 0) {
            fail(failure::channel_write, SSHHANDLER_ERR_REMOTE_DISCONNECTED, "remote server disconnected (write/%d)",
                 libssh2_session_last_errno(session));
            return -1;
        }
        done += static_cast<size_t>(wrote);
    }
    // The gateway's end of file is noticed by the reading side, after its last bytes.
    return static_cast<long>(done);
}

size_t sshhandler_relay::local_to_channel(LIBSSH2_SESSION *session, LIBSSH2_CHANNEL *channel, int fd,
                                          bool local_readable, char *buffer, size_t size, sshhandler_send_gate &gate,
                                          size_t share) {
    share = turn_share(share);
    size_t moved = 0;
    if (m_to_channel.length > 0) {
        long taken =
            write_channel(session, channel, m_to_channel.bytes.get() + m_to_channel.offset, m_to_channel.length, gate);
        if (taken < 0)
            return 0;
        m_to_channel.consumed(static_cast<size_t>(taken));
        moved = static_cast<size_t>(taken);
        if (moved && m_log_chunks)
            SSHHANDLER_LOG(3, "wrote %ld bytes from socket %d to chan tid%u/lsock%d/tid%u", taken, fd, m_log_tid, fd,
                           m_log_tid);
        if (m_to_channel.length > 0)
            return moved;
    }
    if (!local_readable)
        return moved;
    while (moved < share && !m_local_eof && m_error_code == 0 && gate.free_for(&m_to_channel)) {
        // Whole packets where the socket has that many bytes (share is a multiple of a packet).
        ssize_t got = recv(fd, buffer, std::min(size, share - moved), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                fail(failure::local_read, SSHHANDLER_ERR_LOCAL_DISCONNECTED, "local client disconnected (recv<0/%d)",
                     errno);
            break;
        }
        if (got == 0) {
            m_local_eof = true;
            break;
        }
        if (m_log_chunks)
            SSHHANDLER_LOG(3, "read %ld bytes from local socket %d tid%u", static_cast<long>(got), fd, m_log_tid);
        long taken = write_channel(session, channel, buffer, static_cast<size_t>(got), gate);
        if (taken < 0)
            break;
        moved += static_cast<size_t>(got); // what the channel did not take waits in m_to_channel
        if (taken > 0 && m_log_chunks)
            SSHHANDLER_LOG(3, "wrote %ld bytes from socket %d to chan tid%u/lsock%d/tid%u", taken, fd, m_log_tid, fd,
                           m_log_tid);
        if (taken < got) {
            m_to_channel.keep(buffer + taken, static_cast<size_t>(got - taken));
            break;
        }
    }
    return moved;
}
