#pragma once
// Writing a picture of 0xffRRGGBB pixels (host order, rows stride pixels apart) as a PNG file,
// with libpng. The file is made with mode 0600 (a remote desktop's picture may show anything)
// and replaced as a whole: it is written under a temporary name and renamed into place.
#include <cstddef>
#include <cstdint>
#include <string>

bool write_png_file(const std::string &path, int width, int height, const uint32_t *pixels, size_t stride,
                    std::string *error);
