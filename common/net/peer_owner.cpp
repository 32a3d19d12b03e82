#include "common/net/peer_owner.h"

#include "common/runtime/runtime.h"
#include "common/util/unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Endpoints {
    sockaddr_in peer{};  // the other end: the socket we look for
    sockaddr_in local{}; // our end
};

bool endpoints_of(int fd, Endpoints &ends) {
    socklen_t length = sizeof ends.peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ends.peer), &length) != 0 || ends.peer.sin_family != AF_INET)
        return false;
    length = sizeof ends.local;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&ends.local), &length) == 0 && ends.local.sin_family == AF_INET;
}

// One exact lookup: the socket whose own address is the peer's and whose remote is ours.
long long uid_by_sock_diag(const Endpoints &ends) {
    UniqueFd netlink(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink)
        return -1;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    query.request.id.idiag_sport = ends.peer.sin_port;
    query.request.id.idiag_dport = ends.local.sin_port;
    query.request.id.idiag_src[0] = ends.peer.sin_addr.s_addr;
    query.request.id.idiag_dst[0] = ends.local.sin_addr.s_addr;
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(netlink.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof query))
        return -1;
    // The kernel answers an exact lookup while handling the request: the answer is there already.
    alignas(nlmsghdr) char answer[1024];
    const ssize_t received = recv(netlink.get(), answer, sizeof answer, MSG_DONTWAIT);
    if (received <= 0)
        return -1;
    const auto *header = reinterpret_cast<const nlmsghdr *>(answer);
    auto left = static_cast<unsigned>(received);
    if (!NLMSG_OK(header, left) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return -1;
    const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
    if (found->id.idiag_sport != ends.peer.sin_port || found->id.idiag_dport != ends.local.sin_port ||
        found->id.idiag_src[0] != ends.peer.sin_addr.s_addr || found->id.idiag_dst[0] != ends.local.sin_addr.s_addr)
        return -1;
    return found->idiag_uid;
}

// The same from the text table: "sl local rem st ... uid", addresses as hex of the raw 32 bits.
long long uid_by_proc_net_tcp(const Endpoints &ends) {
    FILE *table = fopen("/proc/net/tcp", "re");
    if (!table)
        return -1;
    char line[512];
    long long uid = -1;
    if (!fgets(line, sizeof line, table)) { // the heading
        fclose(table);
        return -1;
    }
    while (uid < 0 && fgets(line, sizeof line, table)) {
        unsigned local_address = 0, local_port = 0, remote_address = 0, remote_port = 0, state = 0;
        unsigned long long owner = 0;
        if (sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %llu", &local_address, &local_port,
                   &remote_address, &remote_port, &state, &owner) != 6)
            continue;
        if (local_address == ends.peer.sin_addr.s_addr && local_port == ntohs(ends.peer.sin_port) &&
            remote_address == ends.local.sin_addr.s_addr && remote_port == ntohs(ends.local.sin_port))
            uid = static_cast<long long>(owner);
    }
    fclose(table);
    return uid;
}

} // namespace

long long sshhandler_peer_uid(int fd) {
    Endpoints ends;
    if (!endpoints_of(fd, ends))
        return -1;
    const long long uid = uid_by_sock_diag(ends);
    return uid >= 0 ? uid : uid_by_proc_net_tcp(ends);
}

long long sshhandler_peer_uid_from_table(int fd) {
    Endpoints ends;
    return endpoints_of(fd, ends) ? uid_by_proc_net_tcp(ends) : -1;
}

bool sshhandler_local_peer_allowed(int fd, const sshhandler_service *service) {
    if (sshhandler_service_bool(service, "allow_other_users"))
        return true;
    const long long uid = sshhandler_peer_uid(fd);
    if (uid == static_cast<long long>(geteuid()))
        return true;
    if (uid < 0)
        SSHHANDLER_LOG(1, "refused local connection for tunnel %s: its owner could not be found", service->name);
    else
        SSHHANDLER_LOG(1, "refused local connection for tunnel %s from uid %lld: not this user's", service->name, uid);
    return false;
}
