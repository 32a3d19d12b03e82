// A proxy's answer to CONNECT, fed through a socket pair to the real handshake.
#include "common/net/connection.h"

#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static sshhandler_start_data_struct start = [] {
        sshhandler_start_data_struct s;
        s.host = "gw.example";
        s.port = "22";
        s.proxy_host = "127.0.0.1";
        s.proxy_port = "3128";
        s.proxy_user = "user";
        s.proxy_password = "password";
        s.proxy_timeout = 1;
        return s;
    }();
    sshhandler_start_data.store(&start);

    // The whole answer must fit the socket buffer, since nobody reads the other side meanwhile.
    if (size > 64 * 1024)
        size = 64 * 1024;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    int buffer = 256 * 1024;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (size == 0 || send(fds[1], data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) {
        shutdown(fds[1], SHUT_WR); // the answer ends here: no read waits for the timeout
        sshhandler_connect_proxy(fds[0]);
    }
    close(fds[0]);
    close(fds[1]);
    sshhandler_start_data.store(nullptr);
    return 0;
}
