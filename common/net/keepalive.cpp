#include "common/net/keepalive.h"

#include <algorithm>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

int sshhandler_keepalive_interval(int32_t configured_s) {
    if (configured_s <= 0)
        return SSHHANDLER_KEEPALIVE_DEFAULT_S;
    return std::min<int32_t>(configured_s, SSHHANDLER_KEEPALIVE_MAX_S);
}

int sshhandler_keep_socket_alive(int fd, int interval_s) {
    const int on = 1;
    const int count = SSHHANDLER_KEEPALIVE_SILENT_LIMIT;
    // Data that stays unacknowledged this long ends the connection too; without it a dead link
    // under a pending write would be retried for some 15 minutes.
    const unsigned user_timeout_ms = static_cast<unsigned>(interval_s) * (SSHHANDLER_KEEPALIVE_SILENT_LIMIT + 1) * 1000;
    int rc = 0;
    rc |= setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    rc |= setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &interval_s, sizeof interval_s);
    rc |= setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
    rc |= setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    rc |= setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
    return rc == 0 ? 0 : -1;
}
