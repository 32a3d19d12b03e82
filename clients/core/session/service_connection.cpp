/*
 * Opens a loopback TCP connection to a service and reports the local port number that identifies
 * it; a failing step returns an empty descriptor and leaves ownPort untouched.
 */
#include "clients/core/session/service_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

UniqueFd connect_service_port(uint16_t port, uint16_t *ownPort) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return {};
    // The system picks our port during connect(), so it can only be asked for afterwards.
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr *>(&own), &length) != 0)
        return {};
    *ownPort = ntohs(own.sin_port);
    return fd;
}
