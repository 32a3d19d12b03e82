// The VNC worker: the connect phase of a separate tunnel, then the RFB client over its channel.
#include "common/vnc.h"

#include <cerrno>

#include "common/channel_io.h"
#include "common/connection.h"
#include "common/mgt_loop.h"
#include "common/runtime.h"
#include "common/transport_fault.h"
#include "common/tunnel_thread.h"
#include "common/tunnels.h"
#include "common/vnc_rfb.h"

namespace {

// The worker's channel as the RFB client's byte stream.
class ChannelStream final : public VncStream {
public:
    // The tunnel is borrowed, not owned: the stream lives on the worker's stack and is gone before
    // the worker closes the tunnel.
    explicit ChannelStream(sshhandler_tunnel *tunnel) : m_tunnel(tunnel) {}

    int read(unsigned char **out, size_t size) override {
        return sshhandler_read_channel(m_tunnel->channel, out, size);
    }
    int write(const void *data, size_t length) override {
        return sshhandler_write_channel(m_tunnel->channel, data, length);
    }
    void start_loop() override {
        // With the session non-blocking, a read without data returns LIBSSH2_ERROR_EAGAIN at once,
        // which read_byte reports as 0. Without this the message loop would hang in a read and not
        // notice a stop request.
        libssh2_session_set_blocking(m_tunnel->session, 0);
        int local = m_tunnel->local_poll.fd.load();
        if (local >= 0)
            sshhandler_setblocking(local, 0);
    }
    int read_byte(unsigned char *byte) override {
        ssize_t got = libssh2_channel_read_ex(m_tunnel->channel, 0, reinterpret_cast<char *>(byte), 1);
        if (sshhandler_session_note(m_tunnel->session, got) != 0)
            return -1; // a packet was lost: what follows cannot be trusted
        if (got == 1)
            return 1;
        // Zero bytes and EAGAIN both count as "nothing ready"; the loop asks eof() afterwards to
        // tell an ended channel from a quiet one.
        return got == 0 || got == LIBSSH2_ERROR_EAGAIN ? 0 : -1;
    }
    bool eof() override { return libssh2_channel_eof(m_tunnel->channel) == 1; }
    int last_error_number() override { return libssh2_session_last_errno(m_tunnel->session); }
    int wait_input(int timeout_ms) override {
        pollfd entry{m_tunnel->server_poll.fd.load(), m_tunnel->server_poll.events, 0};
        int ready = sshhandler_poll(&entry, 1, timeout_ms);
        // ECANCELED marks a stop request and becomes -2, so that the loop ends without recording a
        // network error.
        if (ready < 0)
            return errno == ECANCELED ? -2 : -1;
        return ready > 0 ? 1 : 0;
    }

private:
    sshhandler_tunnel *m_tunnel;
};

} // namespace

void *sshhandler_vnc_thread(void *argument) {
    SSHHANDLER_LOG_CALLED();
    auto *tunnel = static_cast<sshhandler_tunnel *>(argument);
    // A failed allocation has already freed its partial results, so this branch closes the tunnel
    // without calling sshhandler_vnc_release.
    if (sshhandler_vnc_alloc(tunnel) != 0) {
        sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_INTERNAL,
                                      "could not allocate vnc buffers (out of memory)");
        sshhandler_tunnel_end_connecting(tunnel);
        sshhandler_tunnel_close(tunnel);
        sshhandler_tunnel_worker_ended(tunnel);
        sshhandler_mgt_loop_wake();
        return nullptr;
    }
    if (sshhandler_tunnel_connect_phase(tunnel, sshhandler_timer_vnc_timeout) == 0) {
        SSHHANDLER_LOG(1, "successfully connected to remote host");
        sshhandler_end_thread(&tunnel->timer_thread);
        tunnel->state.store(1);
        sshhandler_tunnel_end_connecting(tunnel);
        ChannelStream stream(tunnel);
        sshhandler_vnc_run(tunnel, stream);
        // After a transport error the waiting local client learns of the failure by a reset.
        if (sshhandler_session_fault(tunnel->session) != 0)
            sshhandler_socket_reset(tunnel->local_poll);
    }
    // Success and failure of the connect phase both end here. The buffers go only once the RFB
    // client has stopped using them, and sshhandler_tunnel_worker_ended is the worker's last use
    // of the tunnel.
    sshhandler_tunnel_close(tunnel);
    sshhandler_vnc_release(tunnel);
    sshhandler_tunnel_worker_ended(tunnel);
    sshhandler_mgt_loop_wake();
    return nullptr;
}
