// The configuration loader on any scrambled image, and the writer on whatever it loaded.
#include "clients/core/config/resconf.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX)
        return 0;
    if (resconf_load(data, static_cast<uint32_t>(size), nullptr) != 1)
        std::abort(); // an image in memory always loads
    std::vector<unsigned char> image;
    std::string error;
    if (resconf_serialize(image, &error) == 0) {
        // What the writer produced must load again.
        if (resconf_load(image.data(), static_cast<uint32_t>(image.size()), nullptr) != 1)
            std::abort();
    }
    return 0;
}
