#pragma once
// The RFB client's byte stream over server bytes in memory, for the VNC fuzz targets: the
// client's writes are taken and dropped, and the end of the bytes ends the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/rfb/vnc_stream.h"

// Server bytes from memory; the client's writes are taken and dropped.
class MemoryStream final : public VncStream {
public:
    MemoryStream(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    int read(unsigned char **out, size_t size) override {
        *out = nullptr;
        if (size > m_size - m_at) { // not allocated: a length field must not cost memory it cannot fill
            m_at = m_size;
            return 0;
        }
        *out = static_cast<unsigned char *>(malloc(size));
        if (!*out)
            return -1;
        memcpy(*out, m_data + m_at, size);
        m_at += size;
        return static_cast<int>(size);
    }
    int write(const void *, size_t length) override { return static_cast<int>(length); }
    int read_byte(unsigned char *byte) override {
        if (m_at == m_size)
            return 0;
        *byte = m_data[m_at++];
        return 1;
    }
    int send_some(const void *, size_t length) override { return static_cast<int>(length); }
    bool eof() override { return m_at == m_size; }
    int last_error_number() override { return 0; }
    int wait(const int *, size_t, int) override { return -1; }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};
