#include "clients/core/config/bundle.h"

#include <climits>
#include <mutex>
#include <unistd.h>

namespace bundle {
namespace {

std::mutex overrideMutex;
std::string overrideDir;
std::string overrideSystemResconf;

std::string parentOf(const std::string &path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string executablePath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "./pelmora";
    return std::string(buf, static_cast<size_t>(n));
}

} // namespace

std::string bundleDir() {
    {
        std::lock_guard<std::mutex> lock(overrideMutex);
        if (!overrideDir.empty())
            return overrideDir;
    }
    return parentOf(parentOf(executablePath()));
}

std::string resourceDir() {
    return bundleDir() + "/Resources";
}

std::string logFilePath() {
    return bundleDir() + "/pelmora.log";
}

std::string systemResconfPath() {
    std::lock_guard<std::mutex> lock(overrideMutex);
    if (!overrideSystemResconf.empty())
        return overrideSystemResconf;
    // A test's bundle never sees the machine's /etc (a package test may install one meanwhile).
    if (!overrideDir.empty())
        return overrideDir + "/no-system-resconf";
    return PELMORA_SYSTEM_RESCONF;
}

std::string version() {
    return PELMORA_VERSION;
}

void setBundleDirForTests(const std::string &dir) {
    std::lock_guard<std::mutex> lock(overrideMutex);
    overrideDir = dir;
}

void setSystemResconfPathForTests(const std::string &path) {
    std::lock_guard<std::mutex> lock(overrideMutex);
    overrideSystemResconf = path;
}

} // namespace bundle
