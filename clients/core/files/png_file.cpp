#include "clients/core/files/png_file.h"

#include "clients/core/files/private_file.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <png.h>

bool write_png_file(const std::string &path, int width, int height, const uint32_t *pixels, size_t stride,
                    std::string *error) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    // 0xffRRGGBB in host order is B, G, R, A in memory on a little-endian host.
    image.format = std::endian::native == std::endian::little ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
    png_alloc_size_t size = 0;
    const png_int_32 rowBytes = static_cast<png_int_32>(stride * 4);
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, rowBytes, nullptr)) {
        *error = std::string("cannot encode the picture: ") + image.message;
        return false;
    }
    std::string encoded(size, '\0');
    if (!png_image_write_to_memory(&image, encoded.data(), &size, 0, pixels, rowBytes, nullptr)) {
        *error = std::string("cannot encode the picture: ") + image.message;
        return false;
    }
    encoded.resize(size);
    if (writePrivateFile(path, encoded) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}
