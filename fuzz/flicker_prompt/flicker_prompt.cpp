// The gateway's keyboard-interactive prompt: cutting the flicker code out of it.
#include "common/ssh/ssh_session.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *code = sshhandler_extract_flicker(reinterpret_cast<const char *>(data), size);
    if (code) {
        // A code is never longer than the prompt and holds hexadecimal digits only.
        if (strlen(code) >= size || strspn(code, "0123456789abcdefABCDEF") != strlen(code))
            abort();
        free(code);
    }
    return 0;
}
