// Tight: per rectangle a fill colour, a JPEG picture, or zlib data (through one of four streams)
// after an optional filter: copy, palette (1 bit per pixel for two colours, else 8) or gradient.
// The worker's format makes a TPIXEL 3 bytes: red, green, blue.
#include <cstring>

#include "common/rfb/decode/rfb_decoders.h"

namespace {

constexpr size_t TPIXEL_SIZE = 3;
// Values of the control byte's upper four bits; those below 8 mean filtered data, with the stream
// and a filter flag in their bits.
constexpr uint8_t TIGHT_FILL = 8;
constexpr uint8_t TIGHT_JPEG = 9;
constexpr uint8_t FILTER_COPY = 0;
constexpr uint8_t FILTER_PALETTE = 1;
constexpr uint8_t FILTER_GRADIENT = 2;
// Data shorter than this is sent as it is, without zlib.
constexpr size_t MIN_TO_COMPRESS = 12;

// Builds 0x00RRGGBB: the bytes 12 34 56 become 0x123456, with the padding byte 0.
uint32_t tpixel(const uint8_t *p) {
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}

// 1 to 3 bytes, 7 bits each, low bits first (the third byte carries 8).
bool compact_length(RfbInput &input, size_t *length) {
    *length = 0;
    // The top bit of the first two bytes says that another follows: ac 02 gives 0x2c + (2 << 7) =
    // 300.
    for (int i = 0; i < 3; ++i) {
        uint8_t byte = 0;
        if (!input.read(&byte, 1))
            return false;
        *length |= size_t{i == 2 ? byte : static_cast<uint8_t>(byte & 0x7f)} << (7 * i);
        if (i == 2 || !(byte & 0x80))
            break;
    }
    return true;
}

// Reads a length and that many bytes into state.packed, whose storage is reused by later
// rectangles. The bound is checked before the buffer grows, so a false length costs no memory.
std::string read_packed(RfbInput &input, RfbDecoderState &state, size_t *length, size_t bound, const char *what) {
    if (!compact_length(input, length))
        return std::string("cant read tight ") + what + " length";
    if (*length > bound)
        return "tight " + std::string(what) + " of " + std::to_string(*length) +
               " bytes, more than its rectangle can need";
    state.packed.resize(*length);
    if (*length > 0 && !input.read(state.packed.data(), *length))
        return std::string("cant read tight ") + what;
    return {};
}

// Decodes the picture straight into the framebuffer, with no buffer between, which is why its size
// must be known to match the rectangle before any pixel is written.
std::string jpeg(const RfbRectHeader &rect, RfbInput &input, RfbFramebuffer &fb, RfbDecoderState &state) {
    size_t length = 0;
    // The compact length's 22 bits bound the picture to 4 MiB.
    std::string error = read_packed(input, state, &length, SIZE_MAX, "jpeg data");
    if (!error.empty())
        return error;
    // Created once and kept in the state, whose destructor frees it.
    if (!state.jpeg && !(state.jpeg = tjInitDecompress()))
        return "cannot start the jpeg decoder";
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    auto *data = state.packed.data();
    const auto size = static_cast<unsigned long>(length);
    if (tjDecompressHeader3(state.jpeg, data, size, &width, &height, &subsampling, &colourspace) != 0)
        return std::string("tight jpeg data is corrupt (") + tjGetErrorStr2(state.jpeg) + ")";
    // tjDecompress2 writes the picture's width and height, so a larger picture would spill over
    // the rectangle and possibly the framebuffer.
    if (width != rect.width || height != rect.height)
        return "tight jpeg picture of " + std::to_string(width) + "x" + std::to_string(height) + " in a " +
               std::to_string(rect.width) + "x" + std::to_string(rect.height) + " rectangle";
    auto *out = reinterpret_cast<unsigned char *>(fb.at(rect.x, rect.y));
    // The pitch is a whole framebuffer row in bytes, so each picture row lands below the last at
    // the same column.
    const int pitch = static_cast<int>(fb.stride() * sizeof(uint32_t));
    // TurboJPEG also returns non-zero for warnings, after which the picture is still usable; only
    // a fatal error refuses the rectangle.
    if (tjDecompress2(state.jpeg, data, size, out, width, pitch, height, TJPF_BGRX, 0) != 0 &&
        tjGetErrorCode(state.jpeg) == TJERR_FATAL)
        return std::string("tight jpeg data is corrupt (") + tjGetErrorStr2(state.jpeg) + ")";
    for (uint16_t y = 0; y < rect.height; ++y) { // the padding byte is 0, as in every other rectangle
        uint32_t *row = fb.at(rect.x, static_cast<uint16_t>(rect.y + y));
        for (uint16_t x = 0; x < rect.width; ++x)
            row[x] &= 0xffffffu;
    }
    return {};
}

// Rebuilds pixels from differences, keeping only the current and the previous row. The data must
// hold width * height * 3 bytes, which the caller has made sure of.
void gradient(const RfbRectHeader &rect, const uint8_t *data, RfbFramebuffer &fb) {
    // Each colour component is predicted from its left, upper and upper-left neighbours.
    std::vector<uint8_t> above(size_t{rect.width} * TPIXEL_SIZE, 0), here(above.size());
    for (uint16_t y = 0; y < rect.height; ++y) {
        uint32_t *out = fb.at(rect.x, static_cast<uint16_t>(rect.y + y));
        for (uint16_t x = 0; x < rect.width; ++x) {
            for (size_t c = 0; c < TPIXEL_SIZE; ++c) {
                const size_t i = size_t{x} * TPIXEL_SIZE + c;
                // Neighbours outside the rectangle count as 0, whatever the framebuffer shows
                // there.
                const int left = x > 0 ? here[i - TPIXEL_SIZE] : 0;
                const int upper_left = x > 0 ? above[i - TPIXEL_SIZE] : 0;
                int predicted = left + above[i] - upper_left;
                predicted = predicted < 0 ? 0 : predicted > 255 ? 255 : predicted;
                // The prediction is clamped but the sum wraps modulo 256: left 200, above 100 and
                // upper left 50 predict 250, and a difference of 10 gives 4.
                here[i] = static_cast<uint8_t>(predicted + *data++);
            }
            out[x] = tpixel(&here[size_t{x} * TPIXEL_SIZE]);
        }
        // The finished row becomes the one above; the old contents of here are overwritten before
        // they are read.
        above.swap(here);
    }
}

} // namespace

// Reads the control byte, then either finishes with a colour or a picture, or gathers the filtered
// bytes in state.plain and turns them into pixels. Collecting the whole rectangle first lets its
// exact size be checked before drawing.
std::string rfb_decode_tight(const RfbRectHeader &rect, RfbInput &input, RfbFramebuffer &fb, RfbDecoderState &state) {
    uint8_t control = 0;
    if (!input.read(&control, 1))
        return "cant read tight compression control";
    // The low four bits restart the matching streams. This comes before the type is looked at, so
    // a fill or JPEG rectangle can carry resets for later ones too.
    for (int i = 0; i < 4; ++i)
        if (control & (1 << i))
            state.tight[i].reset();
    const uint8_t type = control >> 4;
    if (type == TIGHT_FILL) {
        uint8_t p[TPIXEL_SIZE];
        if (!input.read(p, sizeof p))
            return "cant read tight fill colour";
        fb.fill(rect.x, rect.y, rect.width, rect.height, tpixel(p));
        return {};
    }
    if (type == TIGHT_JPEG)
        return jpeg(rect, input, fb, state);
    // From here type is 0 to 7: bit 2 says that a filter byte follows and bits 0 and 1 choose the
    // stream. Control 0x50 is type 5, so a filter byte and stream 1, with no resets.
    if (type > TIGHT_JPEG)
        return "tight rectangle of unknown compression " + std::to_string(type);

    uint8_t filter = FILTER_COPY;
    if ((type & 4) && !input.read(&filter, 1))
        return "cant read tight filter";
    const size_t pixels = size_t{rect.width} * rect.height;
    // Three bytes per pixel hold for the copy and gradient filters; a palette replaces this size
    // below.
    size_t size = pixels * TPIXEL_SIZE;
    uint32_t palette[256];
    unsigned colours = 0;
    if (filter == FILTER_PALETTE) {
        uint8_t count = 0;
        if (!input.read(&count, 1))
            return "cant read tight palette size";
        // The count is sent less one, so a byte covers 1 to 256 colours and the arrays of 256 are
        // large enough.
        colours = count + 1u;
        uint8_t entries[256 * TPIXEL_SIZE];
        if (!input.read(entries, colours * TPIXEL_SIZE))
            return "cant read tight palette";
        for (unsigned i = 0; i < colours; ++i)
            palette[i] = tpixel(entries + i * TPIXEL_SIZE);
        // Two colours pack 8 pixels to a byte, each row padded to a whole byte: 10x3 takes 2 * 3 =
        // 6 bytes. A palette of any other size, even of one colour, takes a byte per pixel.
        size = colours == 2 ? (size_t{rect.width} + 7) / 8 * rect.height : pixels;
    } else if (filter != FILTER_COPY && filter != FILTER_GRADIENT) {
        return "tight rectangle with unknown filter " + std::to_string(filter);
    }

    state.plain.resize(size);
    // The unpacked size decides, so both ends agree without a flag. The 6 bytes of a 10x3
    // two-colour rectangle come with no length before them, and the zlib stream does not advance.
    if (size < MIN_TO_COMPRESS) {
        if (size > 0 && !input.read(state.plain.data(), size))
            return "cant read tight data";
    } else {
        size_t length = 0;
        // Leaves room for zlib's overhead on data that does not shrink: 19200 bytes allow 19200 +
        // 300 + 1024 = 20524.
        std::string error = read_packed(input, state, &length, size + size / 64 + 1024, "zlib data");
        if (!error.empty())
            return error;
        size_t produced = 0;
        error = state.tight[type & 3].inflate(state.packed.data(), length, state.plain.data(), size, &produced);
        if (!error.empty())
            return error;
        // inflate refuses too much output but accepts too little, and the rest of state.plain
        // could then be bytes of an earlier rectangle.
        if (produced != size)
            return "tight zlib data inflates to " + std::to_string(produced) + " of its " + std::to_string(size) +
                   " bytes";
    }

    const uint8_t *data = state.plain.data();
    if (filter == FILTER_GRADIENT) {
        gradient(rect, data, fb);
        return {};
    }
    // data runs on from row to row, while out starts again at the rectangle's left edge in each.
    for (uint16_t y = 0; y < rect.height; ++y) {
        uint32_t *out = fb.at(rect.x, static_cast<uint16_t>(rect.y + y));
        if (filter == FILTER_COPY) {
            for (uint16_t x = 0; x < rect.width; ++x, data += TPIXEL_SIZE)
                out[x] = tpixel(data);
        } else if (colours == 2) {
            // The leftmost pixel is the highest bit: x = 10 reads bit 5 of the row's second byte.
            // One bit cannot exceed a palette of two.
            for (uint16_t x = 0; x < rect.width; ++x)
                out[x] = palette[(data[x / 8] >> (7 - x % 8)) & 1];
            // Skips the padding bits too, since the next row starts on a new byte.
            data += (rect.width + 7) / 8;
        } else {
            for (uint16_t x = 0; x < rect.width; ++x, ++data) {
                // Entries from colours upwards were not filled in, so such an index would draw an
                // undefined value. Pixels before it are already drawn when the error returns.
                if (*data >= colours)
                    return "tight palette index out of range";
                out[x] = palette[*data];
            }
        }
    }
    return {};
}
