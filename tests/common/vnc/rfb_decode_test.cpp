// The decoders on streams built here, for what a real server does not send on demand: the Tight
// gradient filter, overlapping CopyRects, resizes, and every kind of malformed data. Expected
// pixels are computed independently of the decoders (zlib and libjpeg-turbo encode, the test
// draws).
#include <gtest/gtest.h>

#include <turbojpeg.h>
#include <zlib.h>

#include <random>

#include "tests/common/vnc/rfb_recorder.h"

namespace vnctest {
namespace {

using Stream = std::string;

// RFB sends numbers with the high byte first, whatever the host's order is.
void put16(Stream &s, uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
}
void put32(Stream &s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v >> 16));
    put16(s, static_cast<uint16_t>(v));
}
// The replayed streams begin with the screen's size, ahead of the first rectangle.
Stream start(uint16_t width, uint16_t height) {
    Stream s;
    put16(s, width);
    put16(s, height);
    return s;
}
// Twelve bytes. Pseudo-encodings are negative and travel as two's complement: -239 becomes ff ff
// ff 11.
void header(Stream &s, uint16_t x, uint16_t y, uint16_t w, uint16_t h, int32_t encoding) {
    put16(s, x);
    put16(s, y);
    put16(s, w);
    put16(s, h);
    put32(s, static_cast<uint32_t>(encoding));
}
// A PIXEL of the worker's format (little endian), a ZRLE CPIXEL (low three bytes), a Tight
// TPIXEL (red, green, blue).
Stream pixel(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), 0};
}
Stream cpixel(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16)};
}
Stream tpixel(uint32_t v) {
    return {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Writes as many pixels as it is given, so the caller has to pass w * h of them for a well-formed
// rectangle.
void raw(Stream &s, uint16_t x, uint16_t y, uint16_t w, uint16_t h, const std::vector<uint32_t> &pixels) {
    header(s, x, y, w, h, RFB_ENCODING_RAW);
    for (uint32_t p : pixels)
        s += pixel(p);
}
// Tight's length of one to three bytes, low bits first: seven bits in each of the first two, whose
// top bit says that another byte follows, and eight in the third. 1000 is 7 * 128 + 104 and
// becomes e8 07.
void compactLength(Stream &s, size_t n) {
    s += static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
    if (n > 0x7f)
        s += static_cast<char>(((n >> 7) & 0x7f) | (n > 0x3fff ? 0x80 : 0));
    if (n > 0x3fff)
        s += static_cast<char>(n >> 14);
}

// One connection's deflate stream, flushed after every rectangle as servers do.
class Deflater {
public:
    Deflater() { deflateInit(&m_z, 6); }
    ~Deflater() { deflateEnd(&m_z); }
    // The sync flush ends each piece on a byte boundary but keeps the compressor's history, so
    // pieces of one Deflater must be decoded in the order they were made and by one inflater.
    Stream piece(const Stream &plain) {
        // Room for data that does not shrink, so that a single deflate() call takes all the input;
        // the unused rest is cut off below.
        Stream out(plain.size() + plain.size() / 100 + 64, '\0');
        m_z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
        m_z.avail_in = static_cast<uInt>(plain.size());
        m_z.next_out = reinterpret_cast<Bytef *>(out.data());
        m_z.avail_out = static_cast<uInt>(out.size());
        deflate(&m_z, Z_SYNC_FLUSH);
        out.resize(out.size() - m_z.avail_out);
        return out;
    }

private:
    // Zeroed, because deflateInit reads the allocator fields and takes null as the default ones.
    z_stream m_z{};
};

// The same seed gives the same picture on every run. The mask clears the top byte, which the
// framebuffers compared here hold as zero.
std::vector<uint32_t> randomPixels(size_t count, unsigned seed, uint32_t mask = 0xffffff) {
    std::mt19937 random(seed);
    std::vector<uint32_t> pixels(count);
    for (uint32_t &p : pixels)
        p = random() & mask;
    return pixels;
}

// The expected framebuffer: a black w x h screen the test draws on.
struct Screen {
    uint16_t w, h;
    std::vector<uint32_t> pixels;
    Screen(uint16_t w_, uint16_t h_) : w(w_), h(h_), pixels(size_t{w_} * h_, 0) {}
    void put(uint16_t x, uint16_t y, uint16_t rw, const std::vector<uint32_t> &rect) {
        // Walks the rectangle row by row: with rw 20 at 3,5, index 25 is row 1, column 5 and lands
        // on 8,6. Nothing is clipped, so the rectangle has to lie within the screen.
        for (size_t i = 0; i < rect.size(); ++i)
            pixels[(y + i / rw) * w + x + i % rw] = rect[i];
    }
};

std::string decodeTo(const Stream &s, std::vector<uint32_t> &pixels) {
    return replayStream(s, &pixels);
}

TEST(RfbDecode, CopyRectCopiesOverlappingAreasAsIfThroughABuffer) {
    const auto picture = randomPixels(32 * 24, 1);
    // The moves go down-right, up-left, straight up and straight down. The block overlaps its
    // source each time, so a copy in one fixed direction would overwrite pixels it still has to
    // read in some of them.
    for (auto [sx, sy, dx, dy] : {std::array<uint16_t, 4>{0, 0, 3, 2}, {3, 2, 0, 0}, {0, 4, 0, 0}, {0, 0, 0, 4}}) {
        Stream s = start(32, 24);
        raw(s, 0, 0, 32, 24, picture);
        header(s, dx, dy, 20, 15, RFB_ENCODING_COPYRECT);
        put16(s, sx);
        put16(s, sy);
        Screen expected(32, 24);
        expected.pixels = picture;
        // Taken from the untouched picture before anything is drawn, which is the result of
        // copying through a buffer.
        std::vector<uint32_t> block;
        for (int y = 0; y < 15; ++y)
            for (int x = 0; x < 20; ++x)
                block.push_back(picture[(sy + y) * 32 + sx + x]);
        expected.put(dx, dy, 20, block);
        std::vector<uint32_t> got;
        ASSERT_EQ("", decodeTo(s, got));
        EXPECT_TRUE(got == expected.pixels) << sx << "," << sy << " -> " << dx << "," << dy;
    }
}

TEST(RfbDecode, TightFiltersFillAndJpeg) {
    const uint16_t w = 40, h = 30;
    const auto photo = randomPixels(size_t{w} * h, 2);
    // Tight keeps four zlib streams with separate histories; the index here is the stream number
    // in the control byte.
    Deflater streams[4];
    Stream s = start(w * 3, h * 2);
    Screen expected(w * 3, h * 2);

    // Gradient filter on stream 1: residuals against the prediction from the true neighbours.
    Stream residuals;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int shift : {16, 8, 0}) {
                // Neighbours left of or above the rectangle count as 0.
                auto c = [&](int px, int py) { return px < 0 || py < 0 ? 0 : int(photo[py * w + px] >> shift) & 255; };
                // Left plus above minus upper left, clamped: 200 + 100 - 20 gives 255. A true
                // value of 10 is then stored as (10 - 255) & 255 = 11, and the decoder gets back
                // (255 + 11) & 255 = 10.
                int predicted = std::clamp(c(x - 1, y) + c(x, y - 1) - c(x - 1, y - 1), 0, 255);
                residuals += static_cast<char>((c(x, y) - predicted) & 255);
            }
    header(s, 0, 0, w, h, RFB_ENCODING_TIGHT);
    s += static_cast<char>(0x40 | 0x10); // basic, filter follows, stream 1
    s += '\x02';
    Stream packed = streams[1].piece(residuals);
    compactLength(s, packed.size());
    s += packed;
    expected.put(0, 0, w, photo);

    // Two colours: one bit per pixel, rows padded to a byte, on stream 2.
    std::vector<uint32_t> mono(size_t{w} * h);
    // A row of 40 pixels takes 5 bytes, so the 30 rows take 150.
    Stream bits((w + 7) / 8 * h, '\0');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool on = (x * y + x) % 3 == 0;
            mono[y * w + x] = on ? 0x102030 : 0xf0e0d0;
            // The leftmost pixel is the top bit: x = 10 sets 0x20 in the row's second byte.
            if (on)
                bits[y * ((w + 7) / 8) + x / 8] |= static_cast<char>(0x80 >> (x % 8));
        }
    header(s, w, 0, w, h, RFB_ENCODING_TIGHT);
    s += static_cast<char>(0x40 | 0x20);
    // Filter 1 is the palette. The next byte holds the number of colours minus one.
    s += '\x01';
    s += '\x01'; // two colours
    // A clear bit picks the first colour and a set bit the second, so this order has to agree with
    // mono above.
    s += tpixel(0xf0e0d0) + tpixel(0x102030);
    packed = streams[2].piece(bits);
    compactLength(s, packed.size());
    s += packed;
    expected.put(w, 0, w, mono);

    // Fill.
    header(s, 2 * w, 0, w, h, RFB_ENCODING_TIGHT);
    // A fill is the control byte and one colour, with neither a length nor zlib data.
    s += '\x80';
    s += tpixel(0x445566);
    expected.put(2 * w, 0, w, std::vector<uint32_t>(size_t{w} * h, 0x445566));

    // Copy filter, short enough to travel without zlib (2 pixels, 6 bytes), after resetting
    // stream 0, which it does not use.
    header(s, 0, h, 2, 1, RFB_ENCODING_TIGHT);
    // The low bits of the control byte reset streams, bit 0 for stream 0. Pixel data under 12
    // bytes goes out plain and without a length.
    s += '\x01';
    s += tpixel(0xabcdef) + tpixel(0x010203);
    expected.put(0, h, 2, {0xabcdef, 0x010203});

    // An 8-bit palette of three colours, then the same stream goes on into a copy rectangle.
    std::vector<uint32_t> indexed;
    Stream indices;
    const uint32_t palette[3] = {0xff0000, 0x00ff00, 0x0000ff};
    for (int i = 0; i < 8 * 4; ++i) {
        // With more than two colours each pixel takes a whole byte as its index.
        indices += static_cast<char>(i % 3);
        indexed.push_back(palette[i % 3]);
    }
    header(s, 10, h, 8, 4, RFB_ENCODING_TIGHT);
    s += static_cast<char>(0x40 | 0x30);
    s += '\x01';
    s += '\x02';
    s += tpixel(palette[0]) + tpixel(palette[1]) + tpixel(palette[2]);
    packed = streams[3].piece(indices);
    compactLength(s, packed.size());
    s += packed;
    expected.put(10, h, 8, indexed);
    Stream copy;
    const auto little = randomPixels(6 * 5, 3);
    for (uint32_t p : little)
        copy += tpixel(p);
    header(s, 20, h, 6, 5, RFB_ENCODING_TIGHT);
    s += '\x30'; // stream 3 again, no filter byte
    // Packed by the Deflater that made the palette's data, so a decoder that started stream 3 anew
    // for this rectangle would fail.
    packed = streams[3].piece(copy);
    compactLength(s, packed.size());
    s += packed;
    expected.put(20, h, 6, little);

    std::vector<uint32_t> got;
    ASSERT_EQ("", decodeTo(s, got));
    EXPECT_TRUE(got == expected.pixels);

    // JPEG: libjpeg-turbo's own encoding of a smooth picture, back within a few levels.
    std::vector<uint8_t> bgrx(size_t{w} * h * 4);
    std::vector<uint32_t> smooth(size_t{w} * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The largest values are 39 * 6 = 234 and 29 * 8 = 232, so neither ramp runs over into
            // the next channel.
            smooth[y * w + x] = uint32_t(x * 6) << 16 | uint32_t(y * 8) << 8 | 0x80;
            // On a little-endian host the bytes land as blue, green, red and an unused one, the
            // BGRX order given to the encoder.
            memcpy(&bgrx[(y * w + x) * 4], &smooth[y * w + x], 4);
        }
    tjhandle encoder = tjInitCompress();
    unsigned char *jpeg = nullptr;
    unsigned long jpegSize = 0;
    // Quality 95 without chroma subsampling keeps the loss small enough for the tolerance of 6
    // levels below.
    ASSERT_EQ(0, tjCompress2(encoder, bgrx.data(), w, 0, h, TJPF_BGRX, &jpeg, &jpegSize, TJSAMP_444, 95, 0));
    Stream j = start(w, h);
    header(j, 0, 0, w, h, RFB_ENCODING_TIGHT);
    j += '\x90';
    compactLength(j, jpegSize);
    j.append(reinterpret_cast<char *>(jpeg), jpegSize);
    // The library allocated the buffer, so it is freed with its own function, after the bytes were
    // copied into the stream.
    tjFree(jpeg);
    tjDestroy(encoder);
    ASSERT_EQ("", decodeTo(j, got));
    for (size_t i = 0; i < got.size(); ++i)
        for (int shift : {0, 8, 16})
            ASSERT_NEAR(int(smooth[i] >> shift) & 255, int(got[i] >> shift) & 255, 6) << i;
}

TEST(RfbDecode, ZrleTilesAndItsStreamAcrossRectangles) {
    // ZRLE cuts a rectangle into tiles of 64x64 from its top left corner, which leaves 64x64,
    // 6x64, 64x2 and 6x2 here, sent in this order.
    const uint16_t w = 70, h = 66; // four tiles, three of them cut
    Deflater stream;
    Stream s = start(w, h);
    Screen expected(w, h);
    // Rectangle 1: raw tile, solid, 4-bit packed palette, plain RLE with runs over row ends.
    Stream plain;
    const auto first = randomPixels(64 * 64, 4);
    // A tile starts with a byte that names its kind: 0 is raw, 1 a single colour, 2 to 16 a packed
    // palette of that many colours, 128 plain RLE and 130 upwards palette RLE.
    plain += '\x00';
    for (uint32_t p : first)
        plain += cpixel(p);
    expected.put(0, 0, 64, first);
    plain += '\x01' + cpixel(0x123456);
    expected.put(64, 0, 6, std::vector<uint32_t>(6 * 64, 0x123456));
    std::vector<uint32_t> packedTile;
    plain += '\x05';
    const uint32_t palette[5] = {1, 2, 3, 4, 0xffffff};
    for (uint32_t p : palette)
        plain += cpixel(p);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 64; x += 2) {
            // Five colours need 4 bits an index, the left pixel in the high half: at x = 6 the
            // indices are 1 and 2 and the byte is 0x12.
            plain += static_cast<char>((x % 5) << 4 | ((x + 1) % 5));
            packedTile.push_back(palette[x % 5]);
            packedTile.push_back(palette[(x + 1) % 5]);
        }
    expected.put(0, 64, 64, packedTile);
    // Plain RLE over a 6x2 tile: runs of 5 and 7, the first crossing into the second row.
    plain += '\x80' + cpixel(0xaaaaaa) + '\x04' + cpixel(0xbbbbbb) + '\x06';
    // Run lengths are stored less one, so the bytes 4 and 6 above stand for 5 and 7 pixels,
    // together the 12 of the tile.
    expected.put(64, 64, 6,
                 {0xaaaaaa, 0xaaaaaa, 0xaaaaaa, 0xaaaaaa, 0xaaaaaa, 0xbbbbbb, 0xbbbbbb, 0xbbbbbb, 0xbbbbbb, 0xbbbbbb,
                  0xbbbbbb, 0xbbbbbb});
    header(s, 0, 0, w, h, RFB_ENCODING_ZRLE);
    // All four tiles travel as one compressed piece behind a single length.
    Stream piece = stream.piece(plain);
    put32(s, static_cast<uint32_t>(piece.size()));
    s += piece;
    // Rectangle 2, same stream: palette RLE, a run of 300 (255 + 44 + 1) then single pixels.
    plain = '\x82' + cpixel(0x0000ff) + cpixel(0x00ff00);
    // The top bit says that a run length follows for colour 1; an index without it is a single
    // pixel.
    plain += static_cast<char>(0x80 | 1);
    plain += '\xff';
    plain += '\x2c';
    std::vector<uint32_t> runs(300, 0x00ff00);
    // 20 of the 320 pixels are left after the run. The rectangle is smaller than 64x64 and so is
    // one tile, although it starts at 3,5.
    for (int i = 0; i < 20 * 16 - 300; ++i) {
        plain += static_cast<char>(i % 2);
        runs.push_back(i % 2 ? 0x00ff00 : 0x0000ff);
    }
    header(s, 3, 5, 20, 16, RFB_ENCODING_ZRLE);
    piece = stream.piece(plain);
    put32(s, static_cast<uint32_t>(piece.size()));
    s += piece;
    expected.put(3, 5, 20, runs);
    std::vector<uint32_t> got;
    ASSERT_EQ("", decodeTo(s, got));
    EXPECT_TRUE(got == expected.pixels);
}

TEST(RfbDecode, PseudoEncodings) {
    // A cursor of 3x2 whose mask leaves out the middle column.
    Stream s = start(64, 48);
    // For a cursor the position fields hold the hotspot, here 2,1, and not a place on the screen.
    header(s, 2, 1, 3, 2, RFB_ENCODING_CURSOR);
    for (uint32_t p : {0x111111u, 0x222222u, 0x333333u, 0x444444u, 0x555555u, 0x666666u})
        s += pixel(p);
    // One mask byte for each row, padded from 3 bits: 0xa0 is 1010 0000, which keeps columns 0 and
    // 2.
    s += '\xa0';
    s += '\xa0';
    // ExtendedDesktopSize of the same size (Xvnc sends one for every full update): nothing.
    header(s, 0, 0, 64, 48, RFB_ENCODING_EXTENDED_DESKTOP_SIZE);
    // One screen: a count byte, three bytes of padding and 16 bytes describing it.
    s += Stream("\x01\0\0\0", 4) + Stream(16, '\0');
    // A refused resize request: nothing either, whatever its size fields say.
    header(s, 1, 3, 9999, 9999, RFB_ENCODING_EXTENDED_DESKTOP_SIZE);
    // The status in the y field is 3 and not 0, so the 9999x9999 is not applied. No screens
    // follow.
    s += Stream("\0\0\0\0", 4);
    header(s, 0, 0, 32, 16, RFB_ENCODING_DESKTOP_SIZE);
    // Drawn after the resize, so it has to land in the new framebuffer of 32 * 16 pixels.
    raw(s, 0, 0, 1, 1, {0xabcdef});
    header(s, 0, 0, 0, 0, RFB_ENCODING_LAST_RECT);
    std::vector<uint32_t> pixels;
    std::vector<RfbDecoded> outcomes;
    ASSERT_EQ("", replayStream(s, &pixels, &outcomes));
    EXPECT_EQ((std::vector<RfbDecoded>{RfbDecoded::Cursor, RfbDecoded::Nothing, RfbDecoded::Nothing, RfbDecoded::Resize,
                                       RfbDecoded::Pixels, RfbDecoded::LastRect}),
              outcomes);
    ASSERT_EQ(size_t{32 * 16}, pixels.size());
    EXPECT_EQ(0xabcdefu, pixels[0]);

    // A second decoder is driven by hand, because replayStream does not hand out the cursor's
    // shape.
    RfbDecoder decoder;
    ASSERT_EQ("", decoder.start(64, 48));
    struct Input : RfbInput {
        Stream data;
        size_t at = 0;
        bool read(void *dst, size_t n) override {
            // The offset never passes the end, so the subtraction cannot wrap. A short read takes
            // nothing.
            if (n > data.size() - at)
                return false;
            memcpy(dst, data.data() + at, n);
            at += n;
            return true;
        }
    } input;
    // Skips the 4 bytes of screen size and the 12 of the rectangle's header, which decode() gets
    // as an argument instead.
    input.data = s.substr(4 + 12);
    RfbDecoded what;
    ASSERT_EQ("", decoder.decode({2, 1, 3, 2, RFB_ENCODING_CURSOR}, input, &what));
    // Visible pixels get an alpha of ff; those the mask leaves out become 0 altogether, their
    // colour included.
    EXPECT_EQ((std::vector<uint32_t>{0xff111111, 0, 0xff333333, 0xff444444, 0, 0xff666666}), decoder.cursor().pixels);
    EXPECT_EQ(2, decoder.cursor().hot_x);
    EXPECT_EQ(1, decoder.cursor().hot_y);
}

TEST(RfbDecode, SetEncodingsListsThePreferredFirstAndThePseudoEncodingsLast) {
    // The levels are offsets into two ranges of pseudo-encodings: quality 8 is -32 + 8 = -24 and
    // compression 6 is -256 + 6 = -250.
    EXPECT_EQ((std::vector<int32_t>{16, 1, 7, 5, 2, -239, -308, -223, -224, -24, -250}),
              rfb_client_encodings(RFB_ENCODING_ZRLE, 8, 6));
    // Raw needs no entry, since a server may send it at any time. Levels of -1 add none.
    EXPECT_EQ((std::vector<int32_t>{-239, -308, -223, -224}), rfb_client_encodings(RFB_ENCODING_RAW, -1, -1));
    // Message type 2, a padding byte, the count in 16 bits, then each encoding in 32 bits.
    EXPECT_EQ((std::vector<uint8_t>{2, 0, 0, 2, 0, 0, 0, 16, 0xff, 0xff, 0xff, 0x11}),
              rfb_set_encodings_message({16, -239}));
}

struct Malformed {
    const char *name;
    Stream stream;
    const char *error; // the start of the decoder's text
};

std::vector<Malformed> malformedStreams() {
    std::vector<Malformed> cases;
    // Each case gets a valid 64x48 start, so whatever goes wrong lies in its rectangle.
    auto add = [&](const char *name, const std::function<void(Stream &)> &body, const char *error) {
        Stream s = start(64, 48);
        body(s);
        cases.push_back({name, s, error});
    };
    add(
        "raw outside", [](Stream &s) { header(s, 60, 0, 10, 1, 0); },
        "framebufferupdate rectangle 10x1 at 60,0 outside");
    // Four pixels need 16 bytes and one pixel of 4 bytes is there.
    add(
        "raw cut", [](Stream &s) { header(s, 0, 0, 2, 2, 0), s += pixel(1); }, "cant read framebufferupdate rectangle");
    add(
        "unasked encoding", [](Stream &s) { header(s, 0, 0, 2, 2, 6); }, "framebufferupdate rectangle in encoding 6");
    add(
        "copyrect source outside", [](Stream &s) { header(s, 0, 0, 8, 8, 1), put16(s, 60), put16(s, 0); },
        "copyrect source 8x8 at 60,0 outside");
    add(
        "rre more subrects than pixels", [](Stream &s) { header(s, 0, 0, 2, 2, 2), put32(s, 5), s += pixel(0); },
        "rre rectangle of 4 pixels with 5 subrectangles");
    // Starts at column 2 and is 3 wide, which ends at 5 in a rectangle of 4.
    add(
        "rre subrect outside",
        [](Stream &s) {
            header(s, 0, 0, 4, 4, 2), put32(s, 1), s += pixel(0) + pixel(1);
            put16(s, 2), put16(s, 2), put16(s, 3), put16(s, 1);
        },
        "rre subrectangle 3x1 at 2,2 outside");
    // Each subrectangle covers all 16 pixels. Two of them reach the allowed 32, and the third goes
    // beyond it.
    add(
        "rre overdraw",
        [](Stream &s) {
            header(s, 0, 0, 4, 4, 2), put32(s, 3), s += pixel(0);
            for (int i = 0; i < 3; ++i)
                s += pixel(1), put16(s, 0), put16(s, 0), put16(s, 4), put16(s, 4);
        },
        "rre subrectangles cover more than twice");
    // 0x0e announces a background, a foreground and subrectangles. The one that follows sits at
    // 4,4 and is 8x1, so it ends at column 12 of an 8 wide tile.
    add(
        "hextile subrect outside tile",
        [](Stream &s) { header(s, 0, 0, 8, 8, 5), s += Stream("\x0e", 1) + pixel(0) + pixel(1) + "\x01\x44\x70"; },
        "hextile subrectangle outside its tile");
    add(
        "zrle corrupt zlib", [](Stream &s) { header(s, 0, 0, 8, 8, 16), put32(s, 4), s += "\x01\x02\x03\x04"; },
        "zlib data of the rectangle is corrupt");
    // No data follows the length, so this text can appear only if the length is judged before
    // reading.
    add(
        "zrle length beyond its pixels", [](Stream &s) { header(s, 0, 0, 1, 1, 16), put32(s, 1u << 30); },
        "zrle rectangle of 1073741824 compressed bytes");
    // A raw 8x8 tile takes 1 + 64 * 3 = 193 bytes, while this small piece inflates to a mebibyte.
    add(
        "zrle bomb",
        [](Stream &s) {
            header(s, 0, 0, 8, 8, 16);
            Stream packed = Deflater().piece(Stream(1 << 20, '\x01'));
            put32(s, static_cast<uint32_t>(packed.size()));
            s += packed;
        },
        "zlib data of the rectangle inflates to more than the rectangle holds");
    // Three colours take 2 bits an index, so 0xf0 holds index 3 twice where 2 is the last valid
    // one.
    add(
        "zrle palette index",
        [](Stream &s) {
            header(s, 0, 0, 2, 1, 16);
            Stream packed = Deflater().piece('\x03' + cpixel(1) + cpixel(2) + cpixel(3) + "\xf0");
            put32(s, static_cast<uint32_t>(packed.size()));
            s += packed;
        },
        "zrle palette index out of range");
    // The length byte 5 means a run of 6 pixels, in a tile of 2.
    add(
        "zrle run too long",
        [](Stream &s) {
            header(s, 0, 0, 2, 1, 16);
            Stream packed = Deflater().piece('\x80' + cpixel(1) + "\x05");
            put32(s, static_cast<uint32_t>(packed.size()));
            s += packed;
        },
        "zrle tile data is corrupt");
    // The solid tile is complete after 4 bytes; the fifth belongs to nothing.
    add(
        "zrle leftover data",
        [](Stream &s) {
            header(s, 0, 0, 2, 1, 16);
            Stream packed = Deflater().piece('\x01' + cpixel(1) + Stream(1, '\0'));
            put32(s, static_cast<uint32_t>(packed.size()));
            s += packed;
        },
        "zrle data longer than its tiles");
    add(
        "tight unknown compression", [](Stream &s) { header(s, 0, 0, 2, 2, 7), s += '\xa0'; },
        "tight rectangle of unknown compression 10");
    add(
        "tight unknown filter", [](Stream &s) { header(s, 0, 0, 2, 2, 7), s += "\x40\x03"; },
        "tight rectangle with unknown filter 3");
    // The palette has three colours, and the indices 0 and 3 go out plain because two bytes are
    // under Tight's limit of 12.
    add(
        "tight palette index",
        [](Stream &s) { header(s, 0, 0, 2, 1, 7), s += "\x40\x01\x02" + Stream(9, '\0') + Stream("\x00\x03", 2); },
        "tight palette index out of range");
    // 16 pixels of 3 bytes need 48; the stream is valid zlib but ends after 40.
    add(
        "tight zlib short",
        [](Stream &s) {
            header(s, 0, 0, 4, 4, 7), s += '\x00';
            Stream packed = Deflater().piece(Stream(40, '\x01'));
            compactLength(s, packed.size());
            s += packed;
        },
        "tight zlib data inflates to 40 of its 48 bytes");
    add(
        "tight jpeg corrupt",
        [](Stream &s) {
            // The literal is split because a hex escape takes every hex digit after it, and "abcd"
            // would become part of \x04.
            header(s, 0, 0, 4, 4, 7), s += "\x90\x04"
                                           "abcd";
        },
        "tight jpeg data is corrupt");
    // Nothing follows the header, so the size has to be refused before any pixel is read.
    add(
        "cursor too large", [](Stream &s) { header(s, 0, 0, 2000, 1, -239); }, "cursor of 2000x1 pixels");
    // Column 1 is already outside a shape that is one pixel wide.
    add(
        "cursor hotspot outside", [](Stream &s) { header(s, 1, 0, 1, 1, -239), s += pixel(0) + "\x80"; },
        "cursor hotspot outside its shape");
    add(
        "desktop too large", [](Stream &s) { header(s, 0, 0, 20000, 20, -223); }, "desktop resized to 20000x20");
    // Two screens are announced, which would need 32 more bytes.
    add(
        "extended desktop size cut", [](Stream &s) { header(s, 0, 0, 64, 48, -308), s += Stream("\x02\0\0\0", 4); },
        "cant read extendeddesktopsize screens");
    return cases;
}

TEST(RfbDecode, MalformedDataEndsWithAClearText) {
    for (const Malformed &c : malformedStreams()) {
        const std::string error = replayStream(c.stream);
        // rfind() from position 0 finds the text only at the very start, so this is a prefix check
        // and the error may go on after it.
        EXPECT_EQ(0u, error.rfind(c.error, 0)) << c.name << ": " << error;
    }
}

} // namespace
} // namespace vnctest
