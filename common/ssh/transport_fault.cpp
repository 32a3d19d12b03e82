// Transport faults of a session, kept in the session's abstract pointer: it is free (nothing of
// ours reads it), lives exactly as long as the session and is only used by the session's thread.
#include "common/ssh/transport_fault.h"

#include "common/runtime/runtime.h"

#include <cerrno>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int stored_fault(LIBSSH2_SESSION *session) {
    void **abstract = session ? libssh2_session_abstract(session) : nullptr;
    return abstract ? static_cast<int>(reinterpret_cast<intptr_t>(*abstract)) : 0;
}

void store_fault(void **abstract, int rc) {
    if (abstract && *abstract == nullptr)
        *abstract = reinterpret_cast<void *>(static_cast<intptr_t>(rc));
}

// libssh2 calls this for a packet whose MAC did not match; non-zero drops the packet.
LIBSSH2_MACERROR_FUNC(mac_failed) {
    (void)session;
    (void)packet;
    (void)packet_len;
    store_fault(abstract, LIBSSH2_ERROR_INVALID_MAC);
    return 1;
}

// libssh2 calls this for the peer's SSH disconnect, which the call that read it then reports as
// a refusal of whatever it waited for (a login says "authentication failed").
LIBSSH2_DISCONNECT_FUNC(peer_disconnected) {
    (void)session;
    (void)reason;
    (void)message;
    (void)message_len;
    (void)language;
    (void)language_len;
    store_fault(abstract, LIBSSH2_ERROR_SOCKET_DISCONNECT);
}

} // namespace

bool sshhandler_transport_error(long rc) {
    if (rc >= 0 || rc == LIBSSH2_ERROR_EAGAIN)
        return false;
    switch (rc) {
    case LIBSSH2_ERROR_CHANNEL_OUTOFORDER:
    case LIBSSH2_ERROR_CHANNEL_FAILURE:
    case LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED:
    case LIBSSH2_ERROR_CHANNEL_UNKNOWN:
    case LIBSSH2_ERROR_CHANNEL_WINDOW_EXCEEDED:
    case LIBSSH2_ERROR_CHANNEL_PACKET_EXCEEDED:
    case LIBSSH2_ERROR_CHANNEL_CLOSED:
    case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
    case LIBSSH2_ERROR_CHANNEL_WINDOW_FULL:
        return false;
    default:
        return true;
    }
}

bool sshhandler_connection_lost(long rc) {
    switch (rc) {
    case LIBSSH2_ERROR_SOCKET_NONE:
    case LIBSSH2_ERROR_BANNER_RECV:
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_BAD_SOCKET:
        return true;
    default:
        return false;
    }
}

int sshhandler_session_note(LIBSSH2_SESSION *session, long rc) {
    if (session && sshhandler_transport_error(rc))
        store_fault(libssh2_session_abstract(session), static_cast<int>(rc));
    else if (session && !sshhandler_flow_error(rc) && sshhandler_flow_error(libssh2_session_last_errno(session)))
        // Debian's libssh2 cuts or drops data beyond a channel's window or packet size and only
        // records it as the session's last error, for no channel in particular: some stream may
        // now go on after a hole. (Our build reports it to reads of that channel instead.)
        store_fault(libssh2_session_abstract(session), libssh2_session_last_errno(session));
    return stored_fault(session);
}

bool sshhandler_flow_error(long rc) {
    return rc == LIBSSH2_ERROR_CHANNEL_WINDOW_EXCEEDED || rc == LIBSSH2_ERROR_CHANNEL_PACKET_EXCEEDED;
}

int sshhandler_session_fault(LIBSSH2_SESSION *session) {
    return stored_fault(session);
}

void sshhandler_session_watch_faults(LIBSSH2_SESSION *session) {
    if (!session)
        return;
    libssh2_session_callback_set(session, LIBSSH2_CALLBACK_MACERROR, reinterpret_cast<void *>(mac_failed));
    libssh2_session_callback_set(session, LIBSSH2_CALLBACK_DISCONNECT, reinterpret_cast<void *>(peer_disconnected));
}

bool sshhandler_peer_gone(int fd) {
    if (fd < 0)
        return true;
    char byte;
    ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void sshhandler_socket_reset(sshhandler_poll_entry &entry) {
    UniqueFd fd = sshhandler_take_fd(entry);
    if (!fd)
        return;
    linger hard{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    SSHHANDLER_LOG(1, "closesocket %d (reset)", fd.get());
}
