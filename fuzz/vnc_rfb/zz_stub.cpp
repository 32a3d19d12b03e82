/*
 * Looks up a service parameter by walking the entry: an 8-digit field count, then per field a
 * 3-digit key length, the key, a 12-digit value length and the value.
 */
#include "common/sshhandler.h"
#include <cstdlib>
#include <cstring>
#include <string>
char *sshhandler_service_parm(const sshhandler_service *service, const char *key) {
    std::string e = service->entry; size_t pos = 8; size_t n = std::stoul(e.substr(0, 8));
    for (size_t i = 0; i < n; ++i) {
        size_t kl = std::stoul(e.substr(pos, 3)); pos += 3; std::string k = e.substr(pos, kl); pos += kl;
        size_t vl = std::stoul(e.substr(pos, 12)); pos += 12; std::string v = e.substr(pos, vl); pos += vl;
        if (k.compare(0, strlen(key), key) == 0) return strdup(v.c_str());
    }
    return nullptr;
}
