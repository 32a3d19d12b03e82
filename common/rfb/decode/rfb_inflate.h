#pragma once
// One persistent zlib inflate stream of an RFB connection (ZRLE has one, Tight four). A server
// compresses each rectangle's data as a piece of the stream ending in a flush, so each piece is
// inflated whole and the stream carries on into the next rectangle.
#include <cstddef>
#include <cstdint>
#include <string>

#include <zlib.h>

class RfbInflater {
public:
    RfbInflater() = default;
    ~RfbInflater();
    RfbInflater(const RfbInflater &) = delete;
    RfbInflater &operator=(const RfbInflater &) = delete;

    // Starts the stream afresh (Tight's reset bits).
    void reset();
    // Inflates all of input into out, producing at most limit bytes; *produced says how many. A
    // piece that would produce more than limit is an error, so a server cannot make us inflate
    // beyond what the rectangle can hold. Empty text, or the reason.
    std::string inflate(const uint8_t *input, size_t size, uint8_t *out, size_t limit, size_t *produced);

private:
    z_stream m_stream{};
    bool m_started = false;
};
