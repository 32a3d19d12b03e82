#pragma once
// Records what a real VNC server sends for one screen: first the screen in raw pixels, then, on
// the same connection after SetEncodings with the encodings under test, the same screen again,
// decoded. The encoded rectangles are kept as a byte stream (the fuzz targets' input format) so
// that they can seed the corpus and be replayed.
#include <cstdint>
#include <string>
#include <vector>

#include "common/rfb/decode/rfb_decode.h"

namespace vnctest {

// The decoders' replay format: framebuffer width and height (16-bit, big endian), then
// rectangles as a FramebufferUpdate carries them (12-byte header, payload), one after another.
struct RecordedScreen {
    uint16_t width = 0, height = 0;
    std::vector<uint32_t> reference; // the screen as raw pixels
    std::vector<uint32_t> decoded;   // the same screen through the encodings under test
    std::vector<int32_t> encodings;  // of every recorded rectangle, in order
    RfbCursor cursor;                // the last cursor shape sent, if any
    std::string stream;              // the replay format
    std::vector<size_t> rectEnds;    // where each rectangle ends in stream
};

struct Area {
    uint16_t x = 0, y = 0, width = 0, height = 0; // all zero: the whole screen
};

// Connects to 127.0.0.1:port with VNC authentication and records; the encoded screen covers
// only area (decoded holds black elsewhere). Empty text, or what failed.
std::string recordScreen(uint16_t port, const std::string &password, const std::vector<int32_t> &encodings,
                         RecordedScreen &out, Area area = {});

// What a client offers to make a server use one encoding (or raw): that encoding, the
// pseudo-encodings, and with quality 0 to 9 the JPEG quality level.
std::vector<int32_t> forcedEncodings(int32_t encoding, int quality = -1);

// Feeds a replay-format stream to a fresh decoder; every rectangle's outcome in order, the
// decoder's framebuffer in pixels. Empty text, or the first decoder error.
std::string replayStream(const std::string &stream, std::vector<uint32_t> *pixels = nullptr,
                         std::vector<RfbDecoded> *outcomes = nullptr);

// The pixels of a decoder's whole framebuffer.
std::vector<uint32_t> framebufferPixels(const RfbFramebuffer &fb);

} // namespace vnctest
