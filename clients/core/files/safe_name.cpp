#include "clients/core/files/safe_name.h"

std::string safeFileName(const std::string &name) {
    if (name.empty())
        return "_";
    if (name == "." || name == "..")
        return std::string(name.size(), '_');
    std::string safe = name;
    for (char &c : safe)
        if (c == '/' || c == '\0')
            c = '_';
    return safe;
}
