#pragma once
// Moving bytes between one local TCP socket and one SSH channel without ever blocking: the
// relay of multiplexed tunnels (many on the management session) and of separate tunnels (one
// on its own session).
//
// Data normally goes straight from the caller's one buffer to the other side. Only what the
// other side could not take at once is kept, per direction, until it can (allocated while
// something waits), so an idle relay holds no buffer and a slow side holds back its peer
// instead of growing memory.
#include "common/sshhandler.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

// libssh2 1.10 puts at most 32700 data bytes into one channel packet (one write call sends one
// packet), so blocks of whole packets keep every packet full: a 32768-byte block went out as one
// full packet and one of 68 bytes.
inline constexpr size_t SSHHANDLER_PACKET_DATA = 32700;
// The relay's buffer: several whole packets, so that one system call moves a large block where
// the socket has that much.
inline constexpr size_t SSHHANDLER_RELAY_BUFFER = 4 * SSHHANDLER_PACKET_DATA;
// The receive window of a tunnel that makes way for another's light traffic (see make_way):
// beside an echo through gateway-sim, 512 KiB kept a bulk download at 0.9 x ssh -L's rate with
// the echo's p99 at 0.7 x ssh's; no grant at all (libssh2's own top-up) held it at 0.6 x.
inline constexpr uint32_t SSHHANDLER_MAKE_WAY_WINDOW = 512 * 1024;

// libssh2 rule: after a call answered EAGAIN in the middle of sending a packet, the same call
// must be repeated before anything else is sent on that session. The gate remembers who that is.
// It also closes for good once the session's transport failed (sshhandler_session_fault): a
// packet may have been lost, so no channel of the session may move another byte.
struct sshhandler_send_gate {
    const void *owner = nullptr; // whose call must be repeated; none when the session is free
    int fault = 0;               // the session's first transport error; 0 while it has none

    bool free_for(const void *who) const { return fault == 0 && (owner == nullptr || owner == who); }
    // After a libssh2 call by `who` returned rc: hold the gate while its packet is half sent.
    void after_call(LIBSSH2_SESSION *session, const void *who, long rc);
};

// The most a read of the channel may ask for without libssh2 first sending a window grant of its
// own (1.10 does when less than three quarters of the channel's first window plus the read's
// length is left); such a read may run while another call's packet is half sent.
size_t sshhandler_read_without_sending(LIBSSH2_CHANNEL *channel);

class sshhandler_relay {
public:
    enum class status { open, local_closed, remote_closed, failed };
    // Where a failed relay failed.
    enum class failure {
        none,
        channel_read,
        channel_write,
        local_read,
        local_write,
        local_poll,
        channel_poll,
        stalled,
        flow // the gateway sent beyond the window or packet size granted
    };

    // Lets the receive window of this relay's channel follow what the tunnel needs, between
    // floor and ceiling bytes (see channel_to_local), except while it makes way (see make_way);
    // without it libssh2 keeps the window it was opened with. The channel must have been opened
    // with a window of at most floor.
    // socket_dry: set by the session's socket input while a read found the socket empty.
    void tune_window(uint32_t floor, uint32_t ceiling, const bool *socket_dry) {
        m_window.floor = floor;
        m_window.ceiling = ceiling;
        m_window.target = floor;
        m_window.socket_dry = socket_dry;
    }
    // The most this relay may grant now: the session's window budget shared among its channels
    // (at least the window the channel was opened with). Floor and ceiling give way to it.
    void limit_window(uint32_t most) {
        m_window.limit = most;
        m_window.target = std::clamp(m_window.target, floor(), ceiling());
    }
    // While another tunnel of the session carries light (interactive) traffic, this one makes
    // way for it: its turns move one packet each way, so the other's bytes wait for little on
    // this side, and its window stays at SSHHANDLER_MAKE_WAY_WINDOW, so no more than that
    // queues ahead of the other's packets.
    void make_way(bool on) { m_making_way = on; }
    uint32_t window_target() const { return m_window.target; }

    // Multiplexed tunnels log every chunk with their tid (at level 3, sizes only, never bytes).
    void log_chunks_as(uint32_t tid) {
        m_log_tid = tid;
        m_log_chunks = true;
    }

    // Sends what waits for the local socket, then reads the channel until it has nothing more,
    // the local socket is full or about share bytes went to the local socket (the tunnel's turn
    // is bounded, so every tunnel of a session gets its turn soon). Returns the bytes sent.
    size_t channel_to_local(LIBSSH2_SESSION *session, LIBSSH2_CHANNEL *channel, int fd, char *buffer, size_t size,
                            sshhandler_send_gate &gate, size_t share);
    // Writes what waits for the channel, then (when local_readable) receives from the local
    // socket and writes to the channel until either side would block or about share bytes were
    // taken by the channel. Returns the bytes the channel took.
    size_t local_to_channel(LIBSSH2_SESSION *session, LIBSSH2_CHANNEL *channel, int fd, bool local_readable,
                            char *buffer, size_t size, sshhandler_send_gate &gate, size_t share);

    // Events to wait for on the local socket.
    short local_events() const;
    // True while bytes from the local side wait for the channel's window.
    bool waiting_for_channel() const { return m_to_channel.length > 0; }
    bool waiting_for_local() const { return m_to_local.length > 0; }
    // True when libssh2 already holds what this relay could move without a new socket event (any
    // libssh2 call may have read it in): data or the end of file for the local side while that
    // side takes more, or window room for bytes that wait for the channel. A loop that sleeps in
    // poll despite this waits for the next socket event.
    bool libssh2_holds_work(LIBSSH2_CHANNEL *channel) const;

    status state() const;
    // True while one of this relay's calls must be repeated before the session sends anything
    // else; the relay must then live on (and be served) until the call completes.
    bool holds(const sshhandler_send_gate &gate) const {
        return gate.owner == &m_to_local || gate.owner == &m_to_channel || gate.owner == &m_window;
    }
    // Ends the relay from outside (a poll error, a stalled side); the first failure counts.
    void fail(failure where, uint32_t code, const char *format, ...) SSHHANDLER_PRINTF(4, 5);
    failure failed_at() const { return m_failed_at; }
    uint32_t error_code() const { return m_error_code; }
    const std::string &error_text() const { return m_error_text; }

private:
    struct pending {
        std::unique_ptr<char[]> bytes;
        size_t offset = 0;
        size_t length = 0;
        void keep(const char *data, size_t count);
        void consumed(size_t count);
    };

    // The receive window: a bulk transfer gets as much as keeps it from waiting for window room,
    // and no more, because every byte granted may sit in the pipe ahead of the other tunnels'
    // packets (an interactive answer, a channel's open confirmation) while this side decrypts.
    struct window_tuning {
        uint32_t floor = 0; // 0: not tuned
        uint32_t ceiling = 0;
        uint32_t target = 0;
        uint32_t limit = UINT32_MAX; // see limit_window
        uint64_t consumed = 0;       // bytes read since the target last changed
        const bool *socket_dry = nullptr;
        bool read_any = false;              // no grant before the first bytes were read
        unsigned long unfinished_grant = 0; // the amount of a grant whose packet is half sent
    };
    // Grows the target when a busy channel found nothing more while the session's socket was
    // empty (this side waited: the window may be what held the gateway back), shrinks it after
    // two windows' worth were read without that (bytes were always waiting: this side is the
    // slower one, and a larger window only queues), and grants the gateway room up to it.
    // False while the grant waits for the socket (the gate is then held for it).
    bool tune_and_grant(LIBSSH2_SESSION *session, LIBSSH2_CHANNEL *channel, sshhandler_send_gate &gate, bool ran_dry);

    uint32_t floor() const { return std::min(m_window.floor, m_window.limit); }
    uint32_t ceiling() const { return std::min(m_window.ceiling, m_window.limit); }

    // A turn's share of bytes: one packet while making way (see make_way).
    size_t turn_share(size_t share) const { return m_making_way ? std::min(share, SSHHANDLER_PACKET_DATA) : share; }

    // True (after fail()) when a read's rc says the gateway sent beyond what it was granted.
    bool flow_fault(LIBSSH2_SESSION *session, long rc);

    // Writes data to the channel until done or it would block; bytes taken, or -1 after fail().
    long write_channel(LIBSSH2_SESSION *session, LIBSSH2_CHANNEL *channel, const char *data, size_t length,
                       sshhandler_send_gate &gate);

    window_tuning m_window;
    bool m_making_way = false;
    size_t m_unfinished_read = 0; // the length of a read that must be repeated (gate held)
    pending m_to_local;           // read from the channel, not yet sent to the local socket
    pending m_to_channel;         // received from the local socket, not yet taken by the channel
    bool m_local_eof = false;
    bool m_remote_eof = false;
    uint32_t m_error_code = 0;
    failure m_failed_at = failure::none;
    bool m_log_chunks = false;
    uint32_t m_log_tid = 0;
    std::string m_error_text;
};
