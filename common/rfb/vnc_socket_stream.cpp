#include "common/rfb/vnc_socket_stream.h"

#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>

#include "common/runtime/runtime.h"

int VncSocketStream::read(unsigned char **out, size_t size) {
    *out = static_cast<unsigned char *>(malloc(size ? size : 1));
    if (!*out)
        return -1;
    size_t have = 0;
    while (have < size) {
        int ready = wait(nullptr, 0, 1000);
        if (ready < 0)
            return -1;
        if (ready == 0)
            continue;
        ssize_t got = recv(m_fd, *out + have, size - have, MSG_DONTWAIT);
        if (got == 0) {
            m_eof = true;
            return 0;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            m_errno = errno;
            return -1;
        }
        have += static_cast<size_t>(got);
    }
    return static_cast<int>(size);
}

int VncSocketStream::write(const void *data, size_t length) {
    auto *p = static_cast<const char *>(data);
    for (size_t put = 0; put < length;) {
        ssize_t n = send(m_fd, p + put, length - put, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_errno = errno;
            return -1;
        }
        put += static_cast<size_t>(n);
    }
    return static_cast<int>(length);
}

int VncSocketStream::read_byte(unsigned char *byte) {
    ssize_t got = recv(m_fd, byte, 1, MSG_DONTWAIT);
    if (got == 1)
        return 1;
    if (got == 0) {
        m_eof = true;
        return 0;
    }
    if (errno == EAGAIN || errno == EINTR)
        return 0;
    m_errno = errno;
    return -1;
}

int VncSocketStream::send_some(const void *data, size_t length) {
    ssize_t n = send(m_fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0)
        return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    m_errno = errno;
    return -1;
}

int VncSocketStream::wait(const int *extras, size_t extra_count, int timeout_ms) {
    return sshhandler_vnc_wait_fds({m_fd, POLLIN | POLLPRI | POLLERR, 0}, extras, extra_count, timeout_ms);
}
