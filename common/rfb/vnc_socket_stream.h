#pragma once
// The RFB client's byte stream over a plain connected TCP socket: the application's own viewer of
// a relayed VNC service (over the service's local port), and tests against scripted servers.
#include "common/rfb/vnc_stream.h"

class VncSocketStream final : public VncStream {
public:
    explicit VncSocketStream(int fd) : m_fd(fd) {}
    int read(unsigned char **out, size_t size) override;
    int write(const void *data, size_t length) override;
    int read_byte(unsigned char *byte) override;
    bool eof() override { return m_eof; }
    int last_error_number() override { return m_errno; }
    int send_some(const void *data, size_t length) override;
    int wait(const int *extras, size_t extra_count, int timeout_ms) override;

private:
    int m_fd;
    bool m_eof = false;
    int m_errno = 0;
};
