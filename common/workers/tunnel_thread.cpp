// Tunnels on separate SSH sessions: the worker's connect phase (shared with the VNC worker)
// and its relay loop.
#include "common/workers/tunnel_thread.h"

#include "common/net/connection.h"
#include "common/runtime/runtime.h"
#include "common/ssh/channel_io.h"
#include "common/ssh/channel_relay.h"
#include "common/ssh/ssh_session.h"
#include "common/ssh/transport_fault.h"
#include "common/ssh/tunnels.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kBufferSize = SSHHANDLER_RELAY_BUFFER;
constexpr size_t kShare = 2 * SSHHANDLER_RELAY_BUFFER; // per pass and direction
// A side that takes nothing for this long ends the tunnel: more than 1000 waits of 10 seconds each,
// so a peer that pauses (a viewer in the background, a slow link) keeps its tunnel.
constexpr auto kStallLimit = std::chrono::seconds(1000 * 10);
constexpr int kStallPollMs = 10000;

// Times how long one side of the relay has waited without taking a byte; reads the clock only
// while that side has bytes waiting for it.
class stall_watch {
public:
    bool stalled(bool waiting, bool moved) {
        if (!waiting) {
            m_timing = false;
            return false;
        }
        auto now = std::chrono::steady_clock::now();
        if (moved || !m_timing) {
            m_since = now;
            m_timing = true;
            return false;
        }
        return now - m_since >= kStallLimit;
    }

private:
    bool m_timing = false;
    std::chrono::steady_clock::time_point m_since{};
};

int socket_error(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : errno;
}

const sshhandler_start_data_struct *start_data() {
    return sshhandler_start_data.load(std::memory_order_acquire);
}

void copy_last_error(sshhandler_tunnel *tunnel) {
    sshhandler_tun_set_last_error(tunnel, static_cast<int32_t>(sshhandler_last_error), "%s",
                                  sshhandler_last_error_text ? sshhandler_last_error_text : "");
}

int connect_failed(sshhandler_tunnel *tunnel) {
    sshhandler_end_thread(&tunnel->timer_thread);
    sshhandler_tunnel_end_connecting(tunnel);
    return -1;
}

// A tunnel that failed resets its client, which must not take what it got for the whole stream,
// and says why.
void reset_client(sshhandler_tunnel *tunnel) {
    SSHHANDLER_LOG(1, "tunnel tid%u failed: %d / %s", tunnel->tid, static_cast<int>(tunnel->last_error_code),
                   tunnel->last_error_text ? tunnel->last_error_text : "");
    sshhandler_socket_reset(tunnel->local_poll);
}

// Frees the worker's session (sending the tunnel's last error as the disconnect description)
// without ever blocking for long, then lets sshhandler_tunnel_close take the sockets.
void release(sshhandler_tunnel *tunnel) {
    if (tunnel->session) {
        tunnel->channel = nullptr; // goes with the session
        sshhandler_ssh_release_session(tunnel->session, tunnel->server_poll.fd.load(), tunnel->last_error_text);
        tunnel->session = nullptr;
    }
    sshhandler_tunnel_close(tunnel);
}

} // namespace

void sshhandler_tunnel_end_connecting(sshhandler_tunnel *tunnel) {
    sshhandler_tunnel *expected = tunnel;
    sshhandler_mgt_connecting.compare_exchange_strong(expected, nullptr);
    sshhandler_mgt_loop_wake();
}

int sshhandler_tunnel_connect_phase(sshhandler_tunnel *tunnel, int (*timer_callback)(void *)) {
    SSHHANDLER_LOG_CALLED();
    const auto *start = start_data();
    if (!start)
        return connect_failed(tunnel);
    if (sshhandler_timer(&tunnel->timer_thread, start->tunnel_timeout, timer_callback, tunnel) != 0) {
        sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_INTERNAL, "could not create timer (out of memory)");
        return connect_failed(tunnel);
    }
    int fd = sshhandler_connect_socket();
    if (fd < 0) {
        copy_last_error(tunnel);
        return connect_failed(tunnel);
    }
    tunnel->server_poll.fd.store(fd);
    if (sshhandler_ssh_init_session(&tunnel->session, fd) != 0) {
        copy_last_error(tunnel);
        return connect_failed(tunnel);
    }
    if (sshhandler_ssh_check_fingerprint(tunnel->session) != 0) {
        sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_HOSTKEY, "%s", SSHHANDLER_HOSTKEY_MISMATCH_TEXT);
        return connect_failed(tunnel);
    }
    if (sshhandler_ssh_tun_authenticate(tunnel) != 0)
        return connect_failed(tunnel);

    sshhandler_service *service = tunnel->service;
    LIBSSH2_SESSION *session = tunnel->session;
    sshhandler_ssh_wait(session, fd, SSHHANDLER_SSH_IDLE_LIMIT_MS, [&] {
        tunnel->channel =
            libssh2_channel_direct_tcpip_ex(session, service->remote_ip, static_cast<int>(service->remote_port),
                                            "127.0.0.1", static_cast<int>(service->real_local_port.load()));
        return tunnel->channel ? 0 : libssh2_session_last_errno(session);
    });
    if (tunnel->channel)
        sshhandler_channel_register(tunnel->channel, session);
    if (!tunnel->channel) {
        SSHHANDLER_LOG(1, "channel_direct_tcpip failed for tun %s (%d)", service->name,
                       libssh2_session_last_errno(session));
        sshhandler_close_entry(tunnel->local_poll, false);
        sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_REMOTE_UNREACHABLE,
                                      "could not connect to remote host %s:%d", service->remote_ip,
                                      static_cast<int>(service->remote_port));
        return connect_failed(tunnel);
    }
    return 0;
}

int sshhandler_tunnel_loop(sshhandler_tunnel *tunnel) {
    SSHHANDLER_LOG_CALLED();
    LIBSSH2_SESSION *session = tunnel->session;
    LIBSSH2_CHANNEL *channel = tunnel->channel;
    const int server_fd = tunnel->server_poll.fd.load();
    const int local_fd = tunnel->local_poll.fd.load();
    libssh2_session_set_blocking(session, 0);
    sshhandler_setblocking(local_fd, 0);

    auto buffer = std::make_unique<char[]>(kBufferSize);
    sshhandler_relay relay;
    sshhandler_send_gate gate;
    stall_watch local_watch, channel_watch;
    bool busy = true;
    for (;;) {
        // While a packet waits for the gateway socket nothing new can go there: the local side is
        // read again after it.
        const short local_events = static_cast<short>(relay.local_events() & (gate.owner ? POLLOUT : ~0));
        pollfd fds[2] = {{server_fd, static_cast<short>(POLLIN | POLLPRI | POLLERR | (gate.owner ? POLLOUT : 0)), 0},
                         {local_fd, local_events, 0}};
        // No limit while both sides are idle (a stop request wakes the poll); waits of 10 seconds
        // while bytes wait for a side, so its stall watch looks at the clock.
        bool waiting = relay.waiting_for_local() || relay.waiting_for_channel();
        int ready = sshhandler_poll(fds, 2, busy ? 0 : waiting ? kStallPollMs : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ECANCELED)
                return -1;
            sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_INTERNAL,
                                          "error in network communication, poll() returned -1");
            return -1;
        }
        using failure = sshhandler_relay::failure;
        constexpr short broken = POLLERR | POLLHUP | POLLNVAL;
        if (relay.waiting_for_local() && (fds[1].revents & broken))
            relay.fail(failure::local_poll, SSHHANDLER_ERR_LOCAL_DISCONNECTED, "local client disconnected (poll/%d)",
                       socket_error(local_fd));
        if ((relay.waiting_for_channel() || gate.owner) && (fds[0].revents & broken))
            relay.fail(failure::channel_poll, SSHHANDLER_ERR_REMOTE_DISCONNECTED,
                       "remote server disconnected (poll/%d)", socket_error(server_fd));
        // The gateway direction first.
        bool to_local = relay.channel_to_local(session, channel, local_fd, buffer.get(), kBufferSize, gate, kShare) > 0;
        bool readable = (fds[1].revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)) != 0;
        bool to_channel =
            relay.local_to_channel(session, channel, local_fd, readable, buffer.get(), kBufferSize, gate, kShare) > 0;
        bool moved = to_local || to_channel;
        if (gate.fault != 0) // the session lost a packet
            relay.fail(failure::channel_read, SSHHANDLER_ERR_REMOTE_DISCONNECTED,
                       "remote server disconnected (read/%d)", gate.fault);
        if (local_watch.stalled(relay.waiting_for_local(), to_local))
            relay.fail(failure::stalled, SSHHANDLER_ERR_LOCAL_DISCONNECTED,
                       "could not send data to local client within 10 seconds (poll/%d)", 0);
        if (channel_watch.stalled(relay.waiting_for_channel(), to_channel))
            relay.fail(failure::stalled, SSHHANDLER_ERR_REMOTE_DISCONNECTED,
                       "could not send data to remote server within 10 seconds (poll/%d)", 0);
        switch (relay.state()) {
        case sshhandler_relay::status::open:
            break;
        case sshhandler_relay::status::local_closed:
            sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_LOCAL_DISCONNECTED,
                                          "local client disconnected (recv=0)");
            return -1;
        case sshhandler_relay::status::remote_closed:
            sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_REMOTE_DISCONNECTED,
                                          "remote server disconnected (eof)");
            return -1;
        case sshhandler_relay::status::failed:
            sshhandler_tun_set_last_error(tunnel, static_cast<int32_t>(relay.error_code()), "%s",
                                          relay.error_text().c_str());
            reset_client(tunnel);
            return -1;
        }
        // What a later call took in (data, the end of file, window room) would otherwise wait for
        // the next socket event.
        busy = moved || (!gate.owner && relay.libssh2_holds_work(channel));
    }
}

void *sshhandler_tunnel_thread(void *arg) {
    auto *tunnel = static_cast<sshhandler_tunnel *>(arg);
    SSHHANDLER_LOG(2, "tunnel thread started");
    if (sshhandler_tunnel_connect_phase(tunnel, sshhandler_timer_tunnel_timeout) == 0) {
        SSHHANDLER_LOG(1, "successfully connected to remote host");
        sshhandler_end_thread(&tunnel->timer_thread);
        tunnel->state.store(1);
        sshhandler_tunnel_end_connecting(tunnel);
        SSHHANDLER_LOG(2, "starting tunnel loop");
        sshhandler_tunnel_loop(tunnel);
    } else if (!sshhandler_cancel_requested()) {
        reset_client(tunnel); // the client of a target that refused is already let go
    }
    release(tunnel);
    sshhandler_tunnel_worker_ended(tunnel);
    sshhandler_mgt_loop_wake();
    return nullptr;
}
