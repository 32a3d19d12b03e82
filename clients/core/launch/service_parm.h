#pragma once
// Reading service parameters as std::string. A parameter counts as present whatever its value.
#include "common/sshhandler.h"

#include <optional>
#include <string>

// The value of the first parameter whose key begins with key, or nothing when there is none.
std::optional<std::string> serviceParm(const sshhandler_service *service, const char *key);

// True when such a parameter is present.
bool serviceHas(const sshhandler_service *service, const char *key);
