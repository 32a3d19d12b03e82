// Flicker codes come from the gateway's prompt: every position of any code gives a frame value in
// range and a next position inside the code, however odd, empty or foreign the characters are.
#include "clients/core/layout/flicker_geometry.h"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view code(reinterpret_cast<const char *>(data), size);
    size_t position = 0;
    for (size_t paint = 0; paint < size + 3; ++paint) {
        const flicker::FrameStep step = flicker::frameStep(code, position);
        if (step.value < flicker::FrameStep::NO_FRAME || step.value > 255 || step.nextPosition > size)
            std::abort();
        position = step.nextPosition;
    }
    // A stale position from an earlier, longer code starts again at the first pair.
    if (flicker::frameStep(code, size + 7).nextPosition > size)
        std::abort();
    return 0;
}
