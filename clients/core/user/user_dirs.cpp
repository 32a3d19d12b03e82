#include "clients/core/user/user_dirs.h"

#include "clients/core/files/trusted_path.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace user_dirs {
namespace {

std::string homeDir() {
    if (const char *home = std::getenv("HOME"); home && home[0] == '/')
        return home;
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return pw->pw_dir;
    return {};
}

// The XDG rule: a relative or empty value is to be ignored.
std::string xdgBase(const char *variable, const char *fallbackBelowHome) {
    if (const char *value = std::getenv(variable); value && value[0] == '/')
        return value;
    std::string home = homeDir();
    return home.empty() ? std::string() : home + "/" + fallbackBelowHome;
}

bool isPrivateDirOfUser(const struct stat &st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Creates every missing component of path with mode 0700; existing parents are left alone.
bool makeParents(const std::string &path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

std::string pelmoraBelow(const std::string &base) {
    return base.empty() ? std::string() : ensurePrivateDir(base + "/pelmora");
}

} // namespace

std::string ensurePrivateDir(const std::string &path) {
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return {};
    }
    if (!makeParents(path))
        return {};
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    // A folder above that another user may change could be swapped for one of theirs between this
    // check and the writing of a file with a password.
    if (!isPrivateDirOfUser(st) || !trusted_path::folderChainProblem(path).empty()) {
        errno = EPERM;
        return {};
    }
    return path;
}

std::string stateDir() {
    return pelmoraBelow(xdgBase("XDG_STATE_HOME", ".local/state"));
}

std::string configDir() {
    return pelmoraBelow(xdgBase("XDG_CONFIG_HOME", ".config"));
}

std::string configFileToRead(const std::string &name) {
    const std::string base = xdgBase("XDG_CONFIG_HOME", ".config");
    return base.empty() ? std::string() : base + "/pelmora/" + name;
}

std::string runtimeDir() {
    // The runtime folder must be ours and private, or files with passwords do not go there.
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        struct stat st {};
        if (::lstat(runtime, &st) == 0 && isPrivateDirOfUser(st)) {
            std::string dir = ensurePrivateDir(std::string(runtime) + "/pelmora");
            if (!dir.empty())
                return dir;
        }
    }
    std::string cache = xdgBase("XDG_CACHE_HOME", ".cache");
    return cache.empty() ? std::string() : ensurePrivateDir(cache + "/pelmora/run");
}

bool isWritableDir(const std::string &dir) {
    return !dir.empty() && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

} // namespace user_dirs
