#pragma once
// The byte stream the RFB client speaks over: a VNC worker's SSH channel in the product, bytes in
// memory or a plain socket in fuzzing and tests. Semantics follow sshhandler_read_channel and
// sshhandler_write_channel, so the RFB code reads the same whatever carries it.
#include <cstddef>
#include <poll.h>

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
    // The message loop's sending: what can go now without waiting. Bytes taken (0 when none could
    // go now), -1 on an error.
    virtual int send_some(const void *data, size_t length) = 0;
    // True while a send was cut in the middle of a packet: the same send must be repeated before
    // the stream is read again.
    virtual bool send_unfinished() { return false; }
    // True when the peer has ended the stream and nothing is left to read.
    virtual bool eof() = 0;
    // Error number for "remote server disconnected (read/%d)".
    virtual int last_error_number() = 0;
    // Waits up to timeout_ms (-1: no limit) for input from the server (or, while a send is cut,
    // for room to finish it) and for input on the extra descriptors (-1 entries are left out).
    // Bit 0 of the result: the server's side; bit 1 + i: extras[i]. 0 timed out, -1 failed, -2
    // the thread was asked to stop.
    virtual int wait(const int *extras, size_t extra_count, int timeout_ms) = 0;
};

// The wait of VncStream::wait over a descriptor of the stream's own (fd -1: none) with the events
// given, through sshhandler_poll, with the same result.
int sshhandler_vnc_wait_fds(pollfd own, const int *extras, size_t extra_count, int timeout_ms);
