// The VNC worker: the connect phase of a separate tunnel, then the RFB client over its channel.
#include "common/workers/vnc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/net/connection.h"
#include "common/rfb/vnc_rfb.h"
#include "common/runtime/runtime.h"
#include "common/ssh/channel_io.h"
#include "common/ssh/channel_relay.h"
#include "common/ssh/transport_fault.h"
#include "common/ssh/tunnels.h"
#include "common/workers/tunnel_thread.h"

namespace {

// The worker's channel as the RFB client's byte stream.
class ChannelStream final : public VncStream {
public:
    explicit ChannelStream(sshhandler_tunnel *tunnel) : m_tunnel(tunnel) {}

    int read(unsigned char **out, size_t size) override {
        return sshhandler_read_channel(m_tunnel->channel, out, size);
    }
    int write(const void *data, size_t length) override {
        return sshhandler_write_channel(m_tunnel->channel, data, length);
    }
    void start_loop() override {
        libssh2_session_set_blocking(m_tunnel->session, 0);
        int local = m_tunnel->local_poll.fd.load();
        if (local >= 0)
            sshhandler_setblocking(local, 0);
    }
    int read_byte(unsigned char *byte) override {
        if (!m_gate.free_for(&m_reading))
            return 0;
        ssize_t got = libssh2_channel_read_ex(m_tunnel->channel, 0, reinterpret_cast<char *>(byte), 1);
        m_gate.after_call(m_tunnel->session, &m_reading, got);
        if (m_gate.fault != 0)
            return -1; // a packet was lost: what follows cannot be trusted
        if (got == 1)
            return 1;
        return got == 0 || got == LIBSSH2_ERROR_EAGAIN ? 0 : -1;
    }
    int send_some(const void *data, size_t length) override {
        if (!m_gate.free_for(&m_sending))
            return 0;
        ssize_t put = libssh2_channel_write_ex(m_tunnel->channel, 0, static_cast<const char *>(data), length);
        m_gate.after_call(m_tunnel->session, &m_sending, put);
        if (m_gate.fault != 0)
            return -1;
        if (put == LIBSSH2_ERROR_EAGAIN)
            return 0;
        return put < 0 ? -1 : static_cast<int>(put);
    }
    bool send_unfinished() override { return m_gate.owner == &m_sending; }
    bool eof() override { return libssh2_channel_eof(m_tunnel->channel) == 1; }
    int last_error_number() override { return libssh2_session_last_errno(m_tunnel->session); }
    int wait(const int *extras, size_t extra_count, int timeout_ms) override {
        // A call cut in the middle of its packet waits for room on the socket only: reading
        // is not allowed before it is finished.
        const short events = m_gate.owner ? POLLOUT | POLLPRI | POLLERR : m_tunnel->server_poll.events;
        return sshhandler_vnc_wait_fds({m_tunnel->server_poll.fd.load(), events, 0}, extras, extra_count, timeout_ms);
    }

private:
    sshhandler_tunnel *m_tunnel;
    sshhandler_send_gate m_gate;
    const char m_reading = 0; // the gate's owners
    const char m_sending = 0;
};

// The port of the local client's own end of the connection that started the worker: what the
// user interface knows its connection by.
uint16_t client_port_of(int fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 || peer.sin_family != AF_INET)
        return 0;
    return ntohs(peer.sin_port);
}

} // namespace

void *sshhandler_vnc_thread(void *argument) {
    SSHHANDLER_LOG_CALLED();
    auto *tunnel = static_cast<sshhandler_tunnel *>(argument);
    tunnel->vnc_client_port = client_port_of(tunnel->local_poll.fd.load());
    if (sshhandler_vnc_alloc(tunnel) != 0) {
        sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_INTERNAL,
                                      "could not allocate vnc buffers (out of memory)");
        sshhandler_tunnel_end_connecting(tunnel);
        sshhandler_vnc_send_ended(tunnel);
        sshhandler_tunnel_close(tunnel);
        sshhandler_tunnel_worker_ended(tunnel);
        sshhandler_mgt_loop_wake();
        return nullptr;
    }
    bool transport_fault = false;
    if (sshhandler_tunnel_connect_phase(tunnel, sshhandler_timer_vnc_timeout) == 0) {
        SSHHANDLER_LOG(1, "successfully connected to remote host");
        sshhandler_end_thread(&tunnel->timer_thread);
        tunnel->state.store(1);
        sshhandler_tunnel_end_connecting(tunnel);
        ChannelStream stream(tunnel);
        sshhandler_vnc_run(tunnel, stream);
        transport_fault = sshhandler_session_fault(tunnel->session) != 0;
    }
    sshhandler_vnc_send_ended(tunnel);
    // After a transport error the waiting local client learns of the failure by a reset.
    if (transport_fault)
        sshhandler_socket_reset(tunnel->local_poll);
    sshhandler_tunnel_close(tunnel);
    sshhandler_vnc_release(tunnel);
    sshhandler_tunnel_worker_ended(tunnel);
    sshhandler_mgt_loop_wake();
    return nullptr;
}
