#include "clients/core/launch/service_parm.h"

#include <cstdlib>
#include <memory>

std::optional<std::string> serviceParm(const sshhandler_service *service, const char *key) {
    std::unique_ptr<char, decltype(&free)> value(sshhandler_service_parm(service, key), &free);
    if (!value)
        return std::nullopt;
    return std::string(value.get());
}

bool serviceHas(const sshhandler_service *service, const char *key) {
    return sshhandler_service_bool(service, key) == 1;
}
