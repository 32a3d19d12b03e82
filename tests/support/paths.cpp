#include "tests/support/paths.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace testsupport {

std::string builtProgram(const std::string &name) {
    return std::string(PELMORA_BIN_DIR) + "/" + name;
}

std::string sourcePath(const std::string &relative) {
    return std::string(PELMORA_SOURCE_DIR) + "/" + relative;
}

std::string makeTempDir(const std::string &prefix) {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    return std::string(buf.data());
}

bool onPath(const std::string &program) {
    const char *path = std::getenv("PATH");
    if (!path)
        return false;
    std::string p(path);
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos)
            end = p.size();
        std::string candidate = p.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace testsupport
