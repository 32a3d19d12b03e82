// The management loop: accepts, binds, commands and the relay of multiplexed tunnels, all on
// one poll set and one thread.
//
// The management session is non-blocking throughout. libssh2 may hold data or window room for
// any channel after any call, so a pass only sleeps in poll when nothing it could do is left;
// channel opens are queued (one at a time per session), and a call that stopped half-way
// through a packet is repeated before anything else is sent (sshhandler_send_gate).
//
// Tunnels share the session fairly: each pass serves every ready tunnel in turn, in both
// directions, with a bounded share of bytes, starting one tunnel further on every round, so with
// a hundred busy tunnels none waits long and a quiet (interactive) one is served within a turn.
// libssh2 itself reads the socket until it runs dry inside whichever call comes first, which
// under a full link can mean all windows of all channels (seconds of decryption in one call);
// the socket is therefore read through budgeted_recv, which lets one turn take in a bounded
// amount.
#include "common/mgt/mgt_loop.h"

#include "common/mgt/accept_pause.h"
#include "common/mgt/memory_return.h"
#include "common/mgt/mgt_protocol.h"
#include "common/net/connection.h"
#include "common/net/keepalive.h"
#include "common/net/peer_owner.h"
#include "common/runtime/message_texts.h"
#include "common/runtime/runtime.h"
#include "common/ssh/channel_io.h"
#include "common/ssh/channel_relay.h"
#include "common/ssh/direct_tcpip.h"
#include "common/ssh/ssh_session.h"
#include "common/ssh/transport_fault.h"
#include "common/ssh/tunnels.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

sshhandler_poll_entry sshhandler_mgt_socket;
uint32_t sshhandler_accept_count = 0;

namespace {

constexpr size_t kBufferSize = SSHHANDLER_RELAY_BUFFER;
// Bytes one tunnel moves per turn and direction: whole packets, small enough that a hundred
// turns go round well within a second, large enough that a turn costs little against its bytes.
constexpr size_t kShare = SSHHANDLER_RELAY_BUFFER;
// Bytes libssh2 may take from the gateway socket per turn.
constexpr size_t kIntake = 2 * SSHHANDLER_RELAY_BUFFER;
// Fixed positions of the poll set; the listening and tunnel sockets follow.
constexpr size_t kGatewayEntry = 0;
constexpr size_t kWakeEntry = 1;
constexpr size_t kFirstSocketEntry = 2;
constexpr int kReapRetryMs = 1000;
constexpr int kMgtReadsPerTurn = 8;
constexpr size_t kNotSentLimit = 2 * SSHHANDLER_RELAY_BUFFER; // bytes
// Receive windows of multiplexed tunnels. libssh2 tops a channel's window up to what it was
// opened with plus the read's size on its own; the relay grows it from the floor while the
// window is what holds a transfer back, up to the 2 MiB that libssh2 and OpenSSH offer, and
// keeps a smaller one while the tunnel makes way for another's light traffic.
constexpr unsigned int kOpenWindow = 64 * 1024;
constexpr uint32_t kWindowFloor = 256 * 1024;
constexpr uint32_t kWindowCeiling = LIBSSH2_CHANNEL_WINDOW_DEFAULT;
// All tunnels' windows together: what the gateway may have in the pipe ahead of any one packet
// (a keystroke's answer, a channel's open confirmation) and what libssh2 may hold in memory.
// Sixteen busy tunnels still get the whole ceiling each; a hundred get 320 KiB.
constexpr uint64_t kWindowBudget = 32 * 1024 * 1024;

// What budgeted_recv may still take in this turn; management thread only. Unlimited outside the
// tunnels' turns, where a call may wait until it is done (sshhandler_write_channel).
size_t intake_left = SIZE_MAX;
// Whether the socket had nothing more since the intake was last allowed (not merely the budget
// used up): the tunnels' receive windows grow only then.
bool socket_dry = false;
// Whether anything came from the gateway since the keepalive clock last looked.
bool gateway_heard = false;
// Light traffic: a tunnel that moved something, but less than about 1 MB/s, over its last
// quarter of a second (typing, an echo, screen updates). While one did within the last second,
// the other tunnels make way for it (sshhandler_relay::make_way).
constexpr auto kTrafficPeriod = std::chrono::milliseconds(250);
constexpr uint64_t kLightBytesPerPeriod = 256 * 1024;
constexpr auto kLightTrafficHold = std::chrono::seconds(1);

void allow_intake(size_t bytes) {
    intake_left = bytes;
    socket_dry = false;
}

// The management session's socket input (libssh2's receive callback). Says "would block" once
// the turn's intake is used up; the socket stays readable, so the next poll returns at once.
LIBSSH2_RECV_FUNC(budgeted_recv) {
    (void)abstract;
    if (intake_left == 0)
        return -EAGAIN;
    for (;;) {
        ssize_t got = recv(socket, buffer, std::min(length, intake_left), flags);
        if (got >= 0) {
            intake_left -= static_cast<size_t>(got);
            gateway_heard |= got > 0;
            return got;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            socket_dry = true;
        if (errno != EINTR)
            return -errno;
    }
}

struct mux_tunnel {
    sshhandler_tunnel *tunnel = nullptr;
    sshhandler_relay relay;
    short revents = 0;
    uint64_t period_bytes = 0; // moved since period_start, both directions
    std::chrono::steady_clock::time_point period_start;
};

struct loop_state {
    LIBSSH2_SESSION *session = nullptr;
    std::vector<std::unique_ptr<mux_tunnel>> mux; // accept order
    std::deque<sshhandler_tunnel *> opening;      // waiting for their channel; the head is opening
    std::vector<LIBSSH2_CHANNEL *> closing;       // closed tunnels whose channel is still being freed
    std::vector<sshhandler_tunnel *> unreachable; // their channel could not be opened; cleaned up after the turns
    sshhandler_send_gate gate;
    std::vector<pollfd> fds;
    std::vector<sshhandler_service *> listener_of; // per poll entry
    std::vector<mux_tunnel *> mux_of;              // per poll entry
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kBufferSize);
    std::chrono::steady_clock::time_point round_started;    // read once per round, for note_turn
    std::chrono::steady_clock::time_point light_traffic_at; // see kLightBytesPerPeriod
    const mux_tunnel *light_traffic_of = nullptr;
    size_t down_next = 0; // the tunnel whose turn comes first in the next round, gateway to client
    size_t up_next = 0;   // the same, client to gateway
    sshhandler_keepalive_clock keepalive;
    bool probe_pending = false; // a keepalive request waits to be sent whole or for its answer
};

// Counts a turn's bytes towards its tunnel's traffic period, and tells its relay whether to
// make way for another tunnel's light traffic.
void note_turn(loop_state &st, mux_tunnel &m, size_t bytes) {
    const auto now = st.round_started;
    m.period_bytes += bytes;
    if (now - m.period_start >= kTrafficPeriod) {
        if (m.period_bytes > 0 && m.period_bytes < kLightBytesPerPeriod) {
            st.light_traffic_at = now;
            st.light_traffic_of = &m;
        }
        m.period_bytes = 0;
        m.period_start = now;
    }
    m.relay.make_way(st.light_traffic_of && st.light_traffic_of != &m && now - st.light_traffic_at < kLightTrafficHold);
}

loop_state *loop = nullptr; // while the loop runs
// The services with a listening socket, in binding order: a pass must not walk a list of 100 000
// services to find the few that listen (that made listing them quadratic).
std::vector<sshhandler_service *> bound_services;

bool channel_open(const mux_tunnel &m) {
    return m.tunnel->channel != nullptr;
}

// Lets the client of the separate tunnel that waits for its one-time password go, so accepts go on.
void give_up_waiting_tunnel(sshhandler_tunnel *tunnel) {
    sshhandler_tunnel_remove(tunnel);
    sshhandler_close_entry(tunnel->local_poll, true);
    sshhandler_mgt_connecting.store(nullptr);
    sshhandler_tunnel_free(tunnel);
}

// A separate tunnel whose one-time password never came: give it up.
void give_up_expired_otp() {
    sshhandler_tunnel *tunnel = sshhandler_otp_expired.exchange(nullptr);
    if (!tunnel || tunnel != sshhandler_mgt_connecting.load() || tunnel->state.load() != 0 ||
        sshhandler_thread_running(&tunnel->worker_thread))
        return;
    SSHHANDLER_LOG(1, "giving up tunnel tid%u: no one-time password came", tunnel->tid);
    give_up_waiting_tunnel(tunnel);
}

bool build_poll_set(loop_state &st) {
    st.fds.clear();
    st.listener_of.clear();
    st.mux_of.clear();
    auto add = [&](int fd, short events, sshhandler_service *service, mux_tunnel *m) {
        if (st.fds.size() >= SSHHANDLER_MAX_POLL)
            return false;
        st.fds.push_back(pollfd{fd, events, 0});
        st.listener_of.push_back(service);
        st.mux_of.push_back(m);
        return true;
    };
    short gateway_events = POLLIN | POLLPRI | POLLERR;
    if (st.gate.owner)
        gateway_events |= POLLOUT;
    add(sshhandler_mgt_socket.fd.load(), gateway_events, nullptr, nullptr);
    add(sshhandler_mgt_wake_fd(), POLLIN, nullptr, nullptr);
    // While a separate tunnel waits for its password, or accepting pauses after running out of
    // descriptors, new connections wait in the backlog.
    if (!sshhandler_mgt_connecting.load() && sshhandler_accept_pause_left_ms() == 0) {
        for (auto *s : bound_services) {
            int fd = s->listen_poll.fd.load();
            if (fd >= 0 && !add(fd, s->listen_poll.events, s, nullptr))
                return false;
        }
    }
    for (auto &m : st.mux) {
        m->revents = 0;
        int fd = m->tunnel->local_poll.fd.load();
        short events = m->relay.local_events();
        if (st.gate.owner)
            events &= ~(POLLIN | POLLPRI); // nothing new can go to the gateway before the packet that waits
        if (channel_open(*m) && fd >= 0 && events && !add(fd, events, nullptr, m.get()))
            return false;
    }
    return true;
}

// While a packet waits for the gateway socket, takes in what the gateway sent, so that a gateway
// that stops reading while its own writes wait can go on. A read of no bytes of the management
// channel only runs libssh2's input (its window is far from needing a grant, which would have to
// be sent); what it takes in waits inside libssh2, within the channels' windows.
void take_in_while_sending(loop_state &st) {
    const void *me = &sshhandler_mgt_channel;
    if (!st.gate.owner || st.gate.owner == me || st.gate.fault != 0 ||
        sshhandler_read_without_sending(sshhandler_mgt_channel) == 0)
        return;
    allow_intake(kIntake);
    char none;
    ssize_t got = libssh2_channel_read_ex(sshhandler_mgt_channel, 0, &none, 0);
    st.gate.after_call(st.session, me, got);
}

// Reads the management channel until it has nothing more; false when the session is lost.
bool serve_management(loop_state &st, bool &moved) {
    if (st.gate.fault != 0)
        return false;
    take_in_while_sending(st);
    const void *me = &sshhandler_mgt_channel;
    for (int i = 0; i < kMgtReadsPerTurn && st.gate.free_for(me); ++i) {
        allow_intake(kIntake);
        ssize_t got = libssh2_channel_read_ex(sshhandler_mgt_channel, 0, st.buffer.get(), kBufferSize);
        st.gate.after_call(st.session, me, got);
        if (got == LIBSSH2_ERROR_EAGAIN)
            return true;
        // Every failed read ends the session with 99999999 (end_session), not only -1: libssh2
        // 1.10 reports a dead socket as LIBSSH2_ERROR_SOCKET_RECV (-43) and a lost channel with
        // other codes, so handing those to the line parser as an internal error would tell the
        // user the wrong thing.
        if (got < 0 || st.gate.fault != 0 || (got == 0 && libssh2_channel_eof(sshhandler_mgt_channel))) {
            SSHHANDLER_LOG(3, "error while reading mgt channel!");
            return false;
        }
        if (got == 0)
            return true;
        moved = true;
        // The protocol's answers wait until written (sshhandler_write_channel); a wait for window
        // room must be able to read the socket.
        allow_intake(SIZE_MAX);
        sshhandler_mgt_channel_data(st.buffer.get(), got, libssh2_channel_eof(sshhandler_mgt_channel) != 0);
    }
    return true;
}

void advance_opening(loop_state &st, bool &moved) {
    if (st.opening.empty() || !st.gate.free_for(&st.opening))
        return;
    sshhandler_tunnel *tunnel = st.opening.front();
    sshhandler_service *service = tunnel->service;
    allow_intake(kIntake);
    LIBSSH2_CHANNEL *channel =
        sshhandler_open_direct_tcpip(st.session, service->remote_ip, static_cast<int>(service->remote_port),
                                     "127.0.0.1", static_cast<int>(service->real_local_port.load()), kOpenWindow);
    int rc = channel ? 0 : libssh2_session_last_errno(st.session);
    st.gate.after_call(st.session, &st.opening, channel ? 0 : rc);
    // A transport fault is the session's, not the target's: the tunnel stays with the others,
    // whose clients the session's end resets.
    if (!channel && (rc == LIBSSH2_ERROR_EAGAIN || st.gate.fault != 0))
        return;
    st.opening.pop_front();
    moved = true;
    if (channel) {
        tunnel->channel = channel;
        SSHHANDLER_LOG(1, "successfully connected to remote host tid%u", tunnel->tid);
        // Its socket was not polled while it waited: what the client sent goes in this pass's
        // turn (a read that finds nothing costs one call), not after another poll.
        for (auto &m : st.mux)
            if (m->tunnel == tunnel)
                m->revents |= POLLIN;
        return;
    }
    SSHHANDLER_LOG(1, "channel_direct_tcpip failed for tun %s (%d)", service->name, rc);
    sshhandler_close_entry(tunnel->local_poll, false);
    sshhandler_callback(SSHHANDLER_ERR_REMOTE_UNREACHABLE, "could not connect to remote host %s:%d", service->remote_ip,
                        static_cast<int>(service->remote_port));
    // Not here: this may run in the middle of a walk over the tunnels.
    st.unreachable.push_back(tunnel);
}

// Opens wait for a round trip each, one after the other: a hundred new tunnels behind a busy link
// would wait for a hundred passes. So the next open is looked at between tunnels' turns too.
void advance_opening_between_turns(loop_state &st, bool &moved) {
    if (!st.opening.empty())
        advance_opening(st, moved);
}

void clean_up_unreachable(loop_state &st) {
    for (sshhandler_tunnel *tunnel : st.unreachable)
        sshhandler_mgt_tunnel_cleanup(tunnel);
    st.unreachable.clear();
}

void free_closed_channels(loop_state &st) {
    // libssh2 1.10 mixes a channel's close up with an open in flight on the same session
    // (measured: freeing one tunnel's channel while the next was opening ended the new channel
    // at once). Closed channels wait until no open is in flight.
    if (!st.opening.empty())
        return;
    for (size_t i = 0; i < st.closing.size();) {
        LIBSSH2_CHANNEL *channel = st.closing[i];
        if (!st.gate.free_for(channel)) {
            ++i;
            continue;
        }
        allow_intake(kIntake);
        int rc = libssh2_channel_free(channel);
        st.gate.after_call(st.session, channel, rc);
        if (rc == LIBSSH2_ERROR_EAGAIN) {
            ++i;
            continue;
        }
        st.closing.erase(st.closing.begin() + static_cast<long>(i));
    }
}

void end_finished_tunnels(loop_state &st) {
    for (size_t i = 0; i < st.mux.size();) {
        mux_tunnel &m = *st.mux[i];
        auto state = m.relay.state();
        if (state == sshhandler_relay::status::open || m.relay.holds(st.gate)) {
            ++i;
            continue;
        }
        int fd = m.tunnel->local_poll.fd.load();
        uint32_t tid = m.tunnel->tid;
        using failure = sshhandler_relay::failure;
        if (state == sshhandler_relay::status::local_closed)
            SSHHANDLER_LOG(3, "readlen = 0 (eof) while from local socket %d tid%u", fd, tid);
        else if (state == sshhandler_relay::status::remote_closed || m.relay.failed_at() == failure::channel_read)
            SSHHANDLER_LOG(3, "error while reading tunnel channel tid%u", tid);
        else if (m.relay.failed_at() == failure::local_write)
            SSHHANDLER_LOG(3, "error while writing tunnel socket tid%u", tid);
        else if (m.relay.failed_at() == failure::local_read)
            SSHHANDLER_LOG(3, "readlen < 0 while from local socket %d tid%u", fd, tid);
        else if (m.relay.failed_at() == failure::channel_write)
            SSHHANDLER_LOG(3, "sshhandler_write_channel == -1 while sending, closing tunnel");
        if (state == sshhandler_relay::status::failed) {
            // The client must not take a cut stream for a whole one.
            SSHHANDLER_LOG(1, "tunnel tid%u failed: %d / %s", tid, static_cast<int>(m.relay.error_code()),
                           m.relay.error_text().c_str());
            sshhandler_socket_reset(m.tunnel->local_poll);
        }
        sshhandler_mgt_tunnel_cleanup(m.tunnel); // erases st.mux[i]
    }
}

// Each open channel's part of the window budget.
uint32_t window_limit(const loop_state &st) {
    const auto open = static_cast<uint64_t>(
        std::count_if(st.mux.begin(), st.mux.end(), [](const auto &m) { return channel_open(*m); }));
    return static_cast<uint32_t>(
        std::clamp<uint64_t>(kWindowBudget / std::max<uint64_t>(open, 1), kOpenWindow, kWindowCeiling));
}

// One turn for every tunnel, gateway to client, starting one tunnel further on every round.
bool serve_downstream(loop_state &st) {
    bool moved = false;
    const size_t count = st.mux.size();
    const uint32_t limit = window_limit(st);
    for (size_t k = 0; k < count && st.gate.fault == 0; ++k) {
        mux_tunnel &m = *st.mux[(st.down_next + k) % count];
        if (!channel_open(m))
            continue;
        if (m.relay.state() != sshhandler_relay::status::open && !m.relay.holds(st.gate))
            continue;
        m.relay.limit_window(limit);
        allow_intake(kIntake);
        size_t bytes = m.relay.channel_to_local(st.session, m.tunnel->channel, m.tunnel->local_poll.fd.load(),
                                                st.buffer.get(), kBufferSize, st.gate, kShare);
        note_turn(st, m, bytes);
        moved |= bytes > 0;
        advance_opening_between_turns(st, moved);
    }
    if (count > 0)
        st.down_next = (st.down_next + 1) % count;
    return moved;
}

// One turn for every tunnel with something to send, client to gateway. When the gateway socket
// fills up, the tunnels not yet served go first in the next pass, after the one whose packet is
// half sent (it must finish before anything else is sent).
bool serve_upstream(loop_state &st) {
    bool moved = false;
    const size_t count = st.mux.size();
    if (count == 0)
        return false;
    size_t first = st.up_next % count;
    for (size_t i = 0; i < count; ++i)
        if (st.mux[i]->relay.holds(st.gate))
            first = i;
    size_t k = 0;
    for (; k < count && st.gate.fault == 0; ++k) {
        const size_t i = (first + k) % count;
        mux_tunnel &m = *st.mux[i];
        if (!channel_open(m))
            continue;
        // A socket that holds more than one share stays readable: the next poll reports it again.
        bool readable = (m.revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)) != 0;
        if (!readable && !m.relay.waiting_for_channel())
            continue;
        allow_intake(kIntake);
        size_t bytes = m.relay.local_to_channel(st.session, m.tunnel->channel, m.tunnel->local_poll.fd.load(), readable,
                                                st.buffer.get(), kBufferSize, st.gate, kShare);
        note_turn(st, m, bytes);
        moved |= bytes > 0;
        advance_opening_between_turns(st, moved);
        if (st.gate.owner) {
            st.up_next = m.relay.holds(st.gate) ? (i + 1) % count : i;
            return moved;
        }
    }
    st.up_next = (first + 1) % count;
    return moved;
}

// Everything that talks to libssh2 in one pass; false when the session is lost.
bool serve_session(loop_state &st, bool &moved) {
    if (st.fds[kGatewayEntry].revents)
        SSHHANDLER_LOG(3, "got data on main ssh socket");
    advance_opening(st, moved);
    if (st.gate.fault != 0)
        return false;
    // One round per pass: the poll between rounds (no wait while busy) sees a socket that became
    // readable during this one, such as a keystroke, so its tunnel has a turn in the next round.
    st.round_started = std::chrono::steady_clock::now();
    if (!serve_management(st, moved))
        return false;
    moved |= serve_downstream(st);
    moved |= serve_upstream(st);
    // After the turns: an open that just completed (closes wait for it) has its first bytes on
    // the wire before the ends of earlier channels.
    free_closed_channels(st);
    if (st.gate.fault != 0)
        return false;
    // The reads above may have taken in the answer to an open in flight: finish it now, since the
    // socket has nothing more to say and the poll would only wait out its timeout.
    if (!st.opening.empty())
        advance_opening(st, moved);
    clean_up_unreachable(st);
    if (st.gate.fault != 0)
        return false;
    end_finished_tunnels(st);
    allow_intake(SIZE_MAX); // accepts and commands may write to the management channel and wait
    return true;
}

// The management session is gone, or can no longer be trusted after a transport error: every
// multiplexed tunnel's client gets a reset, so none takes a cut stream for a finished one.
// silent_s: the seconds the gateway said nothing for, when that is how the loss was noticed.
void end_session(loop_state &st, int silent_s = 0) {
    int fault = st.gate.fault != 0 ? st.gate.fault : sshhandler_session_fault(st.session);
    if (fault != 0)
        SSHHANDLER_LOG(1, "ssh transport failed (%d), ending the session", fault);
    for (auto &m : st.mux)
        sshhandler_socket_reset(m->tunnel->local_poll);
    // Separate tunnels reset their clients as they stop: asked now, before the message.
    sshhandler_tunnels_reset_clients(true);
    for (auto *t = sshhandler_tunnel_next(nullptr); t; t = sshhandler_tunnel_next(t))
        sshhandler_end_thread(&t->worker_thread);
    // A gateway that went away ends the session as described; bytes that could not be trusted are
    // a failure of their own, not an orderly end.
    if (fault != 0 && !sshhandler_connection_lost(fault))
        sshhandler_callback(SSHHANDLER_ERR_CONNECT, "%s", SSHHANDLER_TEXT_CONNECTION_BROKEN);
    else if (silent_s > 0)
        sshhandler_callback(SSHHANDLER_ERR_DISCONNECTED, "%s: no answer from the gateway for %d seconds",
                            SSHHANDLER_TEXT_DISCONNECTED, silent_s);
    else
        sshhandler_callback(SSHHANDLER_ERR_DISCONNECTED, "%s", SSHHANDLER_TEXT_DISCONNECTED);
}

// The keepalive request: an "env" request on the management channel, which asks for an answer
// and changes nothing once the shell runs. libssh2's own keepalive (a global request) is no use
// with an answer: libssh2 1.10 keeps every answer in the session's packet list for ever, which
// grows memory and makes libssh2_poll_channel_read fail on the one-byte packet. The answer to a
// channel request is taken out of the list by the call that waits for it, repeated here until
// it has come; like every call, it must be repeated before anything else while its packet is
// only half sent.
constexpr char kProbeName[] = "PELMORA_KEEPALIVE";
constexpr char kProbeValue[] = "1";

void continue_probe(loop_state &st) {
    if (!st.probe_pending || !st.gate.free_for(&st.keepalive))
        return;
    allow_intake(kIntake);
    int rc = libssh2_channel_setenv_ex(sshhandler_mgt_channel, kProbeName, sizeof kProbeName - 1, kProbeValue,
                                       sizeof kProbeValue - 1);
    st.gate.after_call(st.session, &st.keepalive, rc);
    allow_intake(SIZE_MAX);
    if (rc == LIBSSH2_ERROR_EAGAIN)
        return;
    st.probe_pending = false;
    SSHHANDLER_LOG(4, "keepalive answered (%d)", rc);
}

// The keepalive's turn; false when the gateway said nothing for too long.
bool probe_gateway(loop_state &st) {
    continue_probe(st);
    if (gateway_heard)
        st.keepalive.heard();
    gateway_heard = false;
    auto verdict = st.keepalive.check(sshhandler_keepalive_clock::clock::now());
    if (verdict == sshhandler_keepalive_clock::verdict::wait)
        return true;
    if (verdict == sshhandler_keepalive_clock::verdict::lost) {
        SSHHANDLER_LOG(1, "no answer from the gateway for %d seconds, the session is lost", st.keepalive.silence_s());
        return false;
    }
    // One request at a time: an answer still on its way counts as silence until it comes.
    if (st.probe_pending || !st.gate.free_for(nullptr))
        return true;
    SSHHANDLER_LOG(4, "keepalive sent");
    st.probe_pending = true;
    continue_probe(st);
    return true;
}

// True when libssh2 already holds something a pass could move without new socket events: data,
// an end of file or window room that a later call of the pass took in. The poll has no limit, so
// nothing left here would wait for the next event from the gateway.
bool work_left(loop_state &st) {
    if (st.gate.owner)
        return false; // only the gateway's POLLOUT helps now
    if (libssh2_poll_channel_read(sshhandler_mgt_channel, 0) || libssh2_channel_eof(sshhandler_mgt_channel))
        return true;
    for (auto &m : st.mux) {
        if (!channel_open(*m))
            continue;
        if (m->relay.libssh2_holds_work(m->tunnel->channel))
            return true;
    }
    return false;
}

// false: leave the loop. accepted: a connection was taken in (its channel open is queued).
bool serve_listeners(loop_state &st, bool &accepted) {
    for (size_t i = kFirstSocketEntry; i < st.fds.size(); ++i) {
        sshhandler_service *service = st.listener_of[i];
        if (!service || !st.fds[i].revents)
            continue;
        for (;;) {
            if (!st.gate.free_for(nullptr))
                break; // a request for a password would have to wait for the session: accept later
            int rc = sshhandler_mgt_local_connect(service);
            if (rc == SSHHANDLER_ACCEPT_OK) {
                SSHHANDLER_LOG(1, "got new local connection on service %s", service->name);
                accepted = true;
                continue;
            }
            if (rc == SSHHANDLER_ACCEPT_FAILED)
                return false;
            break;
        }
    }
    return true;
}

} // namespace

// 401 with the service's name (zero-terminated) as the message's data: the user interface names
// the service in its alert and marks its button.
void sshhandler_mgt_bind_error(const sshhandler_service *service, const char *format, ...) {
    const char *name = service && service->name ? service->name : "";
    va_list args;
    va_start(args, format);
    sshhandler_callback_va(SSHHANDLER_ERR_BIND, static_cast<uint32_t>(strlen(name) + 1), name, format, args);
    va_end(args);
}

namespace {

// false: leave the loop.
bool serve_command() {
    if (sshhandler_command_state() != SSHHANDLER_CMDSTATE_POSTED)
        return true;
    auto *block = sshhandler_command;
    uint32_t command = block->command.load(std::memory_order_acquire);
    if (command == SSHHANDLER_CMD_QUIT) {
        SSHHANDLER_LOG(1, "main thread sent quit");
        sshhandler_command_reset();
        return false;
    }
    if (command == SSHHANDLER_CMD_BIND) {
        auto *service = static_cast<sshhandler_service *>(block->data.load(std::memory_order_acquire));
        const int rc = service ? sshhandler_mgt_bind(service) : SSHHANDLER_BIND_NO_SOCKET;
        if (rc == SSHHANDLER_BIND_OK)
            SSHHANDLER_LOG(1, "bound port for tunnel %s", service->name);
        // A port that could not be had is the service's trouble, not the session's: 401 (a taken
        // port has had its own already) leaves the session and its windows as they are. It goes
        // out before the block is released, so a front end that sees the bind taken has it.
        if (rc != SSHHANDLER_BIND_OK && rc != SSHHANDLER_BIND_FAILED)
            sshhandler_mgt_bind_error(service, "could not bind port for tunnel %s",
                                      service && service->name ? service->name : "(null)");
        sshhandler_command_reset();
        return true;
    }
    SSHHANDLER_LOG(1, "invalid command from main thread");
    sshhandler_command_reset();
    return true;
}

} // namespace

int sshhandler_mgt_loop() {
    SSHHANDLER_LOG_CALLED();
    loop_state st;
    st.session = sshhandler_mgt_session;
    loop = &st;
    bound_services.clear();
    sshhandler_command_posted_wake.store(sshhandler_mgt_loop_wake);
    libssh2_session_set_blocking(st.session, 0);
    allow_intake(kIntake);
    libssh2_session_callback_set(st.session, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void *>(budgeted_recv));
    auto *start = sshhandler_start_data.load(std::memory_order_acquire);
    const int keepalive_s = sshhandler_keepalive_interval(start ? start->keepalive_interval : 0);
    st.keepalive.start(keepalive_s, sshhandler_keepalive_clock::clock::now());
    gateway_heard = false;
    // Keep little unsent data in the kernel: a tunnel's turn then reaches the wire behind at most
    // this much of the others' bytes, not behind megabytes of a bulk transfer. What is in flight
    // (sent, not yet acknowledged) is not limited, so a long fat link stays full.
    int lowat = static_cast<int>(kNotSentLimit);
    setsockopt(sshhandler_mgt_socket.fd.load(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
    SSHHANDLER_LOG(2, "starting management main loop");
    sshhandler_accept_reserve();
    bool busy = true; // the start sequence may have left data inside libssh2
    for (;;) {
        if (sshhandler_cancel_requested())
            break;
        give_up_expired_otp();
        sshhandler_tunnel_reap_ended();
        if (!build_poll_set(st)) {
            SSHHANDLER_LOG(4, "fail.");
            sshhandler_callback(SSHHANDLER_ERR_INTERNAL, "there are no more than 16535 concurrent connections allowed");
            break;
        }
        SSHHANDLER_LOG(4, "polling sockets");
        // The only clock here is the keepalive's, one wake-up per interval. Whatever arrives
        // from elsewhere wakes the poll through the eventfd: a posted command, a stop request,
        // the one-time-password timer, and a separate tunnel's worker ending its connect phase
        // (accepts resume). An open in flight needs no limit either: each pass ends with a try
        // of it (serve_session), so its EAGAIN means the answer has not come yet and will make
        // the gateway socket readable. An ended worker that could not be reaped yet sets a
        // deadline too (the next try), and so does a pause of accepting (its end). After
        // traffic, a second without events gives the burst's freed memory back.
        int timeout = st.keepalive.wait_ms(sshhandler_keepalive_clock::clock::now());
        if (busy) {
            timeout = 0;
        } else {
            if (sshhandler_tunnel_reap_waiting())
                timeout = std::min(timeout, kReapRetryMs);
            if (int trim = sshhandler_memory_trim_wait_ms(); trim >= 0)
                timeout = std::min(timeout, trim);
        }
        if (int paused = sshhandler_accept_pause_left_ms(); paused > 0)
            timeout = std::min(timeout, paused);
        int ready = sshhandler_poll(st.fds.data(), st.fds.size(), timeout);
        if (ready == 0 && !busy)
            sshhandler_memory_trim_idle();
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            if (errno != ECANCELED)
                sshhandler_callback(SSHHANDLER_ERR_INTERNAL,
                                    "error in network communication, poll() returned -1, error: %d", errno);
            break;
        }
        if (st.fds[kWakeEntry].revents) {
            sshhandler_memory_after_traffic(); // a worker may have ended, leaving its memory free
            uint64_t count;
            ssize_t ignored = read(sshhandler_mgt_wake_fd(), &count, sizeof count);
            (void)ignored;
        }
        for (size_t i = kFirstSocketEntry; i < st.fds.size(); ++i)
            if (st.mux_of[i])
                st.mux_of[i]->revents = st.fds[i].revents;

        bool moved = false;
        if (!serve_session(st, moved)) {
            end_session(st);
            break;
        }
        if (!probe_gateway(st)) {
            end_session(st, st.keepalive.silence_s());
            break;
        }
        bool accepted = false;
        if (!serve_listeners(st, accepted))
            break;
        if (!serve_command())
            break;
        // A management line written in this pass (a password request, an answer) may have met
        // the transport error instead.
        if (sshhandler_session_fault(st.session) != 0) {
            end_session(st);
            break;
        }
        if (sshhandler_quit.load())
            break;
        // A fresh accept has queued its channel open: send it in the next pass, not after a poll timeout.
        busy = moved || accepted || work_left(st);
        if (busy)
            sshhandler_memory_after_traffic();
    }
    allow_intake(SIZE_MAX); // the goodbye in teardown reads without limit
    sshhandler_accept_release();
    loop = nullptr;
    return 0;
}

int sshhandler_mgt_bind(sshhandler_service *service) {
    SSHHANDLER_LOG_CALLED();
    SSHHANDLER_LOG(1, "binding tunnel port %s %d", service->name, static_cast<int>(service->local_port));
    if (service->listen_poll.fd.load() >= 0)
        return SSHHANDLER_BIND_OK; // already listening: the earlier socket keeps serving
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return SSHHANDLER_BIND_NO_SOCKET;
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (sshhandler_setblocking(fd.get(), 0) != 0) {
        sshhandler_callback(SSHHANDLER_ERR_INTERNAL, "internal error: cant set socket to nonblocking mode");
        return SSHHANDLER_BIND_NO_SOCKET;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(service->local_port));
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        SSHHANDLER_LOG(1, "bind failed for tunnel %s", service->name);
        sshhandler_mgt_bind_error(service, "could not bind port %d, please close any program listening on this port",
                                  static_cast<int>(service->local_port));
        return SSHHANDLER_BIND_FAILED;
    }
    if (service->local_port == 0) {
        socklen_t length = sizeof address;
        if (getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return SSHHANDLER_BIND_NO_PORT;
        service->real_local_port.store(ntohs(address.sin_port));
        SSHHANDLER_LOG(1, "real local port for %s is %d", service->name,
                       static_cast<int>(service->real_local_port.load()));
    } else {
        service->real_local_port.store(service->local_port);
    }
    if (listen(fd.get(), 2048) != 0) {
        SSHHANDLER_LOG(1, "listen failed for tunnel %s", service->name);
        return SSHHANDLER_BIND_LISTEN_FAILED;
    }
    service->listen_poll.fd.store(fd.release());
    bound_services.push_back(service);
    return SSHHANDLER_BIND_OK;
}

int sshhandler_mgt_local_connect(sshhandler_service *service) {
    SSHHANDLER_LOG_CALLED();
    SSHHANDLER_LOG(1, "accept count %u", sshhandler_accept_count);
    ++sshhandler_accept_count;
    if (sshhandler_mgt_connecting.load()) {
        SSHHANDLER_LOG(1,
                       "accepting connection for tunnel %s failed because sshhandler_mgt_connecting is not NULL, "
                       "waiting.",
                       service->name);
        return SSHHANDLER_ACCEPT_LATER;
    }
    UniqueFd fd(accept4(service->listen_poll.fd.load(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED)
            return SSHHANDLER_ACCEPT_LATER;
        SSHHANDLER_LOG(1, "accepting connection for tunnel %s failed with errno %d", service->name, error);
        if (sshhandler_accept_survive(service->listen_poll.fd.load(), error))
            return SSHHANDLER_ACCEPT_LATER;
        // The session ends with the loop: say why, so the user interface does not keep a window
        // whose buttons lead nowhere.
        sshhandler_callback(SSHHANDLER_ERR_INTERNAL, "accepting connection for tunnel %s failed with errno %d",
                            service->name, error);
        return SSHHANDLER_ACCEPT_FAILED;
    }
    if (!sshhandler_local_peer_allowed(fd.get(), service))
        return SSHHANDLER_ACCEPT_LATER; // closed here; the next pass takes the connections behind it
    // A reply that reaches the client in pieces must not wait for the client's delayed ACK
    // between them.
    sshhandler_send_at_once(fd.get());
    sshhandler_tunnel *tunnel = sshhandler_tunnel_alloc();
    if (!tunnel)
        return SSHHANDLER_ACCEPT_LATER;
    sshhandler_tunnel_initialize(tunnel);
    tunnel->service = service;
    SSHHANDLER_LOG(4, "tunnel add");
    tunnel->tid = sshhandler_tid_counter++;
    SSHHANDLER_LOG(1, "accepted connection %d for tunnel %s/tid%u", fd.get(), service->name, tunnel->tid);
    tunnel->local_poll.fd.store(fd.release()); // the record owns it from here
    sshhandler_tunnel_append(tunnel);

    if (sshhandler_service_bool(service, "seperate")) {
        sshhandler_mgt_connecting.store(tunnel);
        SSHHANDLER_LOG(2, "sending request for otp");
        if (sshhandler_write_channel(sshhandler_mgt_channel, "GIEFOTP\n", 8) <= 0) {
            // Nothing was asked for, so no password will come: no timer, and the client goes now
            // instead of holding up every accept.
            SSHHANDLER_LOG(1, "could not request a one-time password for tunnel tid%u", tunnel->tid);
            give_up_waiting_tunnel(tunnel);
            return SSHHANDLER_ACCEPT_NO_OTP;
        }
        auto *start = sshhandler_start_data.load(std::memory_order_acquire);
        sshhandler_timer(&sshhandler_timer_thread, start ? start->otp_timeout : 5, sshhandler_timer_otp_timeout,
                         tunnel);
        return SSHHANDLER_ACCEPT_OK;
    }

    tunnel->state.store(-1);
    auto m = std::make_unique<mux_tunnel>();
    m->tunnel = tunnel;
    m->relay.log_chunks_as(tunnel->tid);
    m->relay.tune_window(kWindowFloor, kWindowCeiling, &socket_dry);
    m->period_start = std::chrono::steady_clock::now();
    loop->mux.push_back(std::move(m));
    loop->opening.push_back(tunnel);
    return SSHHANDLER_ACCEPT_OK;
}

void sshhandler_mgt_tunnel_cleanup(sshhandler_tunnel *tunnel) {
    SSHHANDLER_LOG_CALLED();
    SSHHANDLER_LOG(4, "cleanup tunnel tid%u", tunnel->tid);
    sshhandler_tunnel_remove(tunnel);
    if (sshhandler_thread_running(&tunnel->worker_thread))
        sshhandler_end_thread(&tunnel->worker_thread);
    if (tunnel->channel) {
        SSHHANDLER_LOG(2, "closing channel");
        // Freed by the loop without blocking: the close may have to wait for the session.
        if (loop)
            loop->closing.push_back(tunnel->channel);
        tunnel->channel = nullptr;
    }
    SSHHANDLER_LOG(2, "closing local sockets");
    sshhandler_close_entry(tunnel->local_poll, true);
    sshhandler_close_entry(tunnel->server_poll, false);
    tunnel->last_error_code = -1;
    if (loop) {
        for (auto it = loop->opening.begin(); it != loop->opening.end(); ++it)
            if (*it == tunnel) {
                loop->opening.erase(it);
                break;
            }
        for (auto it = loop->mux.begin(); it != loop->mux.end(); ++it)
            if ((*it)->tunnel == tunnel) {
                if (loop->light_traffic_of == it->get())
                    loop->light_traffic_of = nullptr;
                loop->mux.erase(it);
                break;
            }
    }
    sshhandler_tunnel_free(tunnel);
    SSHHANDLER_LOG(4, "tunnel gone");
}
