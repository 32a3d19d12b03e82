// A minimal single-threaded libssh2 forwarder: the ceiling of libssh2 1.10 itself, for the
// forwarding benchmark. One SSH session (aes256-cbc, hmac-sha2-256, compression none, keyboard-
// interactive with a fixed response); every connection to the local port becomes a direct-tcpip
// channel to the target, relayed in one poll loop with one buffer per direction and tunnel.
//
//   libssh2-forwarder GATEWAY_PORT USER RESPONSE LOCAL_PORT TARGET_HOST TARGET_PORT
//
// Prints "ready" on stdout once the local port listens. Ends on SIGTERM or when the session ends.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libssh2.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kBuffer = 64 * 1024;
// The signal handler does nothing but set this flag, and the main loop tests it before each pass.
volatile sig_atomic_t g_stop = 0;
// Global because the login callback sees none of main's variables.
std::string g_response;

// In each direction the bytes from Pos up to Len are still to be sent: with Len 1000 and Pos 600,
// 400 are left. A buffer is refilled only when Pos has reached Len, so unsent data is never
// overwritten.
struct Tunnel {
    int fd = -1;
    LIBSSH2_CHANNEL *channel = nullptr;
    std::vector<char> toChannel = std::vector<char>(kBuffer); // read from the local socket
    size_t toChannelLen = 0, toChannelPos = 0;
    std::vector<char> toLocal = std::vector<char>(kBuffer); // read from the channel
    size_t toLocalLen = 0, toLocalPos = 0;
    // localEof means that the client has finished sending, channelEof that the far side has. A
    // tunnel is retired when both are set, or at once when dead is set.
    bool localEof = false, channelEof = false, dead = false;
};

int tcpConnect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    int one = 1;
    // Without this, small writes could be held back until earlier data is acknowledged, which
    // would distort the latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int tcpListen(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    // Allows the port to be bound again while connections of an earlier run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1024) != 0)
        return -1;
    return fd;
}

void respond(const char *, int, const char *, int, int count, const LIBSSH2_USERAUTH_KBDINT_PROMPT *,
             LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **) {
    // Only a round with exactly one prompt is answered; a round without prompts, which a server
    // may also send, has no response to fill in.
    if (count != 1)
        return;
    // libssh2 frees the text after use, so it gets a heap copy.
    responses[0].text = strdup(g_response.c_str());
    responses[0].length = static_cast<unsigned>(g_response.size());
}

// Waits on the gateway socket in the directions libssh2 is blocked on.
void waitSocket(LIBSSH2_SESSION *s, int sock) {
    int dir = libssh2_session_block_directions(s);
    pollfd p{sock,
             static_cast<short>(((dir & LIBSSH2_SESSION_BLOCK_INBOUND) ? POLLIN : 0) |
                                ((dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) ? POLLOUT : 0)),
             0};
    poll(&p, 1, 1000);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: %s GATEWAY_PORT USER RESPONSE LOCAL_PORT TARGET_HOST TARGET_PORT\n", argv[0]);
        return 2;
    }
    // Writing to a connection that the other side has closed must return an error instead of
    // ending the process and every tunnel with it.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, [](int) { g_stop = 1; });
    const uint16_t gatewayPort = static_cast<uint16_t>(atoi(argv[1]));
    const char *user = argv[2];
    g_response = argv[3];
    const uint16_t localPort = static_cast<uint16_t>(atoi(argv[4]));
    const char *targetHost = argv[5];
    const int targetPort = atoi(argv[6]);

    libssh2_init(0);
    int sock = tcpConnect(gatewayPort);
    LIBSSH2_SESSION *s = libssh2_session_init();
    if (sock < 0 || !s)
        return 1;
    // The preferences must be set before the handshake. Each list holds a single name, so the
    // login fails if the gateway does not offer that method, rather than measuring another one.
    libssh2_session_method_pref(s, LIBSSH2_METHOD_COMP_CS, "none");
    libssh2_session_method_pref(s, LIBSSH2_METHOD_COMP_SC, "none");
    libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_CS, "aes256-cbc");
    libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_SC, "aes256-cbc");
    libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_CS, "hmac-sha2-256");
    libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_SC, "hmac-sha2-256");
    if (libssh2_session_handshake(s, sock) != 0 || libssh2_userauth_keyboard_interactive(s, user, respond) != 0) {
        fprintf(stderr, "libssh2-forwarder: login failed\n");
        return 1;
    }
    int listenFd = tcpListen(localPort);
    if (listenFd < 0)
        return 1;
    // One thread serves all tunnels from here on, so a call waiting on one channel would hold up
    // the others.
    libssh2_session_set_blocking(s, 0);
    printf("ready\n");
    // stdout is fully buffered when it is a pipe, so without the flush the waiting process would
    // not see the line.
    fflush(stdout);

    std::vector<std::unique_ptr<Tunnel>> tunnels;
    std::vector<pollfd> fds;
    while (!g_stop) {
        bool progress = false;
        // A write that returned EAGAIN with output queued must be repeated before anything else
        // sends on the session; so serve pending channel writes first.
        bool outboundBlocked = false;
        for (auto &t : tunnels) {
            if (t->dead || t->toChannelPos == t->toChannelLen)
                continue;
            ssize_t n = libssh2_channel_write(t->channel, t->toChannel.data() + t->toChannelPos,
                                              t->toChannelLen - t->toChannelPos);
            if (n > 0) {
                t->toChannelPos += static_cast<size_t>(n);
                progress = true;
            } else if (n == LIBSSH2_ERROR_EAGAIN) {
                // EAGAIN has two meanings here. If output is stuck on the socket, nothing else may
                // send. Otherwise this channel is waiting for the gateway, for instance because
                // its window is used up, and the other tunnels can go on.
                if (libssh2_session_block_directions(s) & LIBSSH2_SESSION_BLOCK_OUTBOUND) {
                    outboundBlocked = true;
                    break;
                }
            } else {
                t->dead = true;
            }
        }
        // Reading is left out as well while output is blocked, because a channel read may itself
        // send a window adjustment.
        if (!outboundBlocked) {
            // Drain what libssh2 holds for every channel before sleeping in poll.
            for (auto &t : tunnels) {
                if (t->dead)
                    continue;
                if (t->toLocalPos < t->toLocalLen) {
                    ssize_t n = send(t->fd, t->toLocal.data() + t->toLocalPos, t->toLocalLen - t->toLocalPos,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n > 0) {
                        t->toLocalPos += static_cast<size_t>(n);
                        progress = true;
                    } else if (n < 0 && errno != EAGAIN) {
                        t->dead = true;
                    }
                    // While the client is slow, its channel is not read, so the window is not
                    // reopened and the far side eventually has to pause. This bounds the memory
                    // per tunnel.
                    if (t->toLocalPos < t->toLocalLen)
                        continue;
                }
                ssize_t n = libssh2_channel_read(t->channel, t->toLocal.data(), kBuffer);
                if (n > 0) {
                    t->toLocalLen = static_cast<size_t>(n);
                    t->toLocalPos = 0;
                    // Sent at once, so that a client which keeps up needs no further pass; what
                    // the socket does not take stays between Pos and Len.
                    ssize_t w = send(t->fd, t->toLocal.data(), t->toLocalLen, MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (w > 0)
                        t->toLocalPos = static_cast<size_t>(w);
                    else if (w < 0 && errno != EAGAIN)
                        t->dead = true;
                    progress = true;
                } else if (n == 0 || (n < 0 && n != LIBSSH2_ERROR_EAGAIN)) {
                    // A read of 0 bytes alone is not the end of the stream, so libssh2 is asked.
                    // toLocal is empty at this point, so the half-close cannot cut off data, and
                    // the client may still send.
                    if (libssh2_channel_eof(t->channel) || n < 0) {
                        t->channelEof = true;
                        shutdown(t->fd, SHUT_WR);
                        if (n < 0 || t->localEof)
                            t->dead = true;
                    }
                }
            }
        }
        // Take what the local clients sent; it goes out at the top of the next pass.
        for (auto &t : tunnels) {
            // Reads only into an empty buffer. The end of the client's input is therefore noticed
            // only after all its data went to the channel, and the EOF cannot overtake it.
            if (t->dead || t->localEof || t->toChannelPos < t->toChannelLen)
                continue;
            ssize_t n = recv(t->fd, t->toChannel.data(), kBuffer, MSG_DONTWAIT);
            if (n > 0) {
                t->toChannelLen = static_cast<size_t>(n);
                t->toChannelPos = 0;
                progress = true;
            } else if (n == 0) {
                t->localEof = true;
                libssh2_session_set_blocking(s, 1);
                libssh2_channel_send_eof(t->channel);
                libssh2_session_set_blocking(s, 0);
            } else if (errno != EAGAIN) {
                t->dead = true;
            }
        }
        // Retire finished tunnels.
        for (auto it = tunnels.begin(); it != tunnels.end();) {
            Tunnel &t = **it;
            if (t.dead || (t.localEof && t.channelEof)) {
                // Freeing in non-blocking mode could return EAGAIN, and with the tunnel erased
                // nobody would be left to repeat it.
                libssh2_session_set_blocking(s, 1);
                libssh2_channel_free(t.channel); // closes it
                libssh2_session_set_blocking(s, 0);
                close(t.fd);
                it = tunnels.erase(it);
            } else {
                ++it;
            }
        }
        // poll sees only what is still in the socket, not data that libssh2 has already taken in
        // for a channel. So the loop sleeps only after a pass in which nothing moved.
        if (progress)
            continue;

        // Entry 0 is the gateway and entry 1 the listener. The tunnels' entries only wake the
        // loop: their results are not read, as each pass tries every tunnel anyway.
        fds.clear();
        int dir = libssh2_session_block_directions(s);
        // POLLOUT is requested only while libssh2 has output waiting; a writable socket would
        // otherwise end every poll at once.
        fds.push_back({sock, static_cast<short>(POLLIN | ((dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) ? POLLOUT : 0)), 0});
        fds.push_back({listenFd, POLLIN, 0});
        for (auto &t : tunnels) {
            short events = 0;
            // After the client's EOF its socket stays readable, so asking for POLLIN again would
            // keep the loop spinning.
            if (!t->localEof && t->toChannelPos == t->toChannelLen)
                events |= POLLIN;
            if (t->toLocalPos < t->toLocalLen)
                events |= POLLOUT;
            fds.push_back({t->fd, events, 0});
        }
        // A signal ends poll with EINTR, which is no error here: the loop condition then sees
        // g_stop.
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & (POLLERR | POLLHUP))
            break;
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                LIBSSH2_CHANNEL *channel = nullptr;
                // A null channel with EAGAIN means that the open is still under way and must be
                // repeated with the same arguments. Any other error is a refusal, which costs only
                // this client its connection.
                while (
                    !(channel = libssh2_channel_direct_tcpip_ex(s, targetHost, targetPort, "127.0.0.1", localPort)) &&
                    libssh2_session_last_errno(s) == LIBSSH2_ERROR_EAGAIN)
                    waitSocket(s, sock);
                if (!channel) {
                    close(fd);
                } else {
                    auto t = std::make_unique<Tunnel>();
                    t->fd = fd;
                    t->channel = channel;
                    tunnels.push_back(std::move(t));
                }
            }
        }
    }
    for (auto &t : tunnels)
        close(t->fd);
    libssh2_session_set_blocking(s, 1);
    libssh2_session_disconnect(s, "bye");
    libssh2_session_free(s);
    close(sock);
    libssh2_exit();
    return 0;
}
