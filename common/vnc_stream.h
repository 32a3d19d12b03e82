#pragma once
// The byte stream the RFB client speaks over: a VNC worker's SSH channel in the product, bytes in
// memory or a plain socket in fuzzing and tests. Semantics follow sshhandler_read_channel and
// sshhandler_write_channel, so the RFB code reads the same whatever carries it.
#include <cstddef>

class VncStream {
public:
    virtual ~VncStream() = default;

    // Reads exactly size (> 0) bytes into a new buffer stored in *out (malloc; the caller frees it
    // whatever the result). size when all arrived, 0 at end of stream, -1 on error.
    virtual int read(unsigned char **out, size_t size) = 0;
    // Writes all bytes: length when all were taken, 0 at end of stream, -1 on error.
    virtual int write(const void *data, size_t length) = 0;

    // Switches to the message loop's mode (non-blocking single-byte reads).
    virtual void start_loop() {}
    // One byte if one is there without waiting: 1 with the byte, 0 when none is ready (would
    // block), -1 on a read error.
    virtual int read_byte(unsigned char *byte) = 0;
    // True when the peer has ended the stream and nothing is left to read.
    virtual bool eof() = 0;
    // Error number for "remote server disconnected (read/%d)".
    virtual int last_error_number() = 0;
    // Waits up to timeout_ms (-1: no limit) for input: 1 ready, 0 timed out, -1 failed, -2 the
    // thread was asked to stop.
    virtual int wait_input(int timeout_ms) = 0;
};
