// A viewer of our own for a relayed VNC service: the same RFB client as a VNC worker's, over a
// plain connection to the service's local port, with the password typed by the user.
#include "common/workers/vnc_view_thread.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "common/rfb/vnc_rfb.h"
#include "common/rfb/vnc_socket_stream.h"
#include "common/runtime/runtime.h"
#include "common/ssh/tunnels.h"
#include "common/util/unique_fd.h"

namespace {

// Viewer threads have tids of their own, apart from the management thread's tunnel tids, so the
// input path never mixes them up.
constexpr uint32_t FIRST_VIEW_TID = 0x80000000u;
std::atomic<uint32_t> next_view_tid{FIRST_VIEW_TID};
std::atomic<int> running{0};

struct ViewClient {
    sshhandler_tunnel tunnel; // in no tunnel list: the thread owns it
    UniqueFd server;
};

// Reads exactly size bytes from the view's end, waiting as long as the user takes. False when
// the view closed or the thread was asked to stop.
bool receive(int fd, unsigned char *out, size_t size) {
    while (size > 0) {
        pollfd entry{fd, POLLIN, 0};
        if (sshhandler_poll(&entry, 1, 1000) < 0)
            return false;
        ssize_t got = recv(fd, out, size, MSG_DONTWAIT);
        if (got == 0)
            return false;
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return false;
        }
        out += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// The service's vnc_pass when it has one (what the external viewers are given; "user:password"
// when it holds a colon), else the user's: one byte asks the view, which answers with a length
// byte and the password, or closes.
class ViewPassword final : public VncPasswordSource {
public:
    ViewPassword(const sshhandler_service *service, int fd) : m_service(service), m_fd(fd) {}
    bool ask(std::string &password) const override {
        if (char *parm = m_service ? sshhandler_service_parm(m_service, "vnc_pass") : nullptr) {
            const char *colon = strchr(parm, ':');
            password = colon ? colon + 1 : parm;
            explicit_bzero(parm, strlen(parm));
            free(parm);
            // VNC authentication takes the first 8 characters, as the external viewers do.
            if (password.size() > SSHHANDLER_VNC_VIEW_PASSWORD_MAX) {
                explicit_bzero(password.data() + SSHHANDLER_VNC_VIEW_PASSWORD_MAX,
                               password.size() - SSHHANDLER_VNC_VIEW_PASSWORD_MAX);
                password.resize(SSHHANDLER_VNC_VIEW_PASSWORD_MAX);
            }
            return true;
        }
        const unsigned char wanted = SSHHANDLER_VNC_VIEW_PASSWORD_WANTED;
        if (send(m_fd, &wanted, 1, MSG_NOSIGNAL) != 1)
            return false;
        unsigned char length = 0;
        if (!receive(m_fd, &length, 1) || length > SSHHANDLER_VNC_VIEW_PASSWORD_MAX)
            return false;
        password.assign(length, '\0');
        return length == 0 || receive(m_fd, reinterpret_cast<unsigned char *>(password.data()), length);
    }

private:
    const sshhandler_service *m_service;
    int m_fd;
};

void *view_thread(void *argument) {
    SSHHANDLER_LOG_CALLED();
    auto *client = static_cast<ViewClient *>(argument);
    sshhandler_tunnel *tunnel = &client->tunnel;
    if (sshhandler_vnc_alloc(tunnel) != 0) {
        sshhandler_tun_set_last_error(tunnel, SSHHANDLER_ERR_INTERNAL,
                                      "could not allocate vnc buffers (out of memory)");
    } else {
        VncSocketStream stream(client->server.get());
        ViewPassword password(tunnel->service, tunnel->local_poll.fd.load());
        sshhandler_vnc_run(tunnel, stream, &password);
    }
    sshhandler_vnc_send_ended(tunnel);
    client->server.reset(); // the management loop closes the relayed tunnel
    UniqueFd(tunnel->local_poll.fd.exchange(-1));
    // The consumer may still be reading our last rectangle; it always releases it.
    while (sshhandler_vnc_handed_over(tunnel))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    free(tunnel->last_error_text);
    tunnel->last_error_text = nullptr;
    sshhandler_tunnel_free_vnc(tunnel, false);
    delete client;
    running.fetch_sub(1);
    return nullptr;
}

} // namespace

int sshhandler_vnc_view_running() {
    return running.load();
}

int sshhandler_vnc_view_start(const sshhandler_service *service, int server, int control, uint16_t client_port) {
    SSHHANDLER_LOG_CALLED();
    UniqueFd server_fd(server), control_fd(control);
    auto *client = new (std::nothrow) ViewClient;
    if (!client || server < 0 || control < 0) {
        delete client;
        return -1;
    }
    sshhandler_tunnel *tunnel = &client->tunnel;
    sshhandler_tunnel_initialize(tunnel);
    // Service records live as long as the process and are only read here.
    tunnel->service = const_cast<sshhandler_service *>(service);
    tunnel->state.store(1);
    tunnel->tid = next_view_tid.fetch_add(1);
    tunnel->vnc_client_port = client_port;
    client->server = std::move(server_fd);
    tunnel->local_poll.fd.store(control_fd.release());
    running.fetch_add(1);
    if (sshhandler_create_thread(&tunnel->worker_thread, view_thread, client) != 0) {
        running.fetch_sub(1);
        UniqueFd(tunnel->local_poll.fd.exchange(-1));
        delete client;
        return -1;
    }
    SSHHANDLER_LOG(2, "vnc viewer tid%u started on the service's local port", tunnel->tid);
    return 0;
}
