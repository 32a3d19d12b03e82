// Service entries from the gateway: the parser, and the lookups on entries that skipped it.
#include "common/runtime/runtime.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An entry arrives as one zero-terminated line.
    std::string line(reinterpret_cast<const char *>(data), size);
    line = line.substr(0, line.find('\0'));

    static const char *const keys[] = {"name", "type", "remote_port", "local_port", "rdp_user", "", "seperate"};
    sshhandler_service_clear();
    sshhandler_service *parsed = sshhandler_service_parse(line.c_str());
    sshhandler_service raw;
    sshhandler_service_initialize(&raw);
    raw.entry = line.data();
    for (sshhandler_service *s : {parsed, &raw}) {
        if (!s)
            continue;
        for (const char *key : keys) {
            free(sshhandler_service_parm(s, key));
            sshhandler_service_bool(s, key);
            sshhandler_service_int(s, key);
        }
    }
    sshhandler_service_free(parsed);
    sshhandler_service_clear();
    return 0;
}
