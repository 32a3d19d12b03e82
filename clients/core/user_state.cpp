/*
 * Each path function asks bundleWritable() first, and the answer chooses between a path in the
 * bundle and one that below() builds in a user folder.
 */
#include "clients/core/user_state.h"

#include "clients/core/bundle.h"
#include "clients/core/user_dirs.h"

#include <cerrno>
#include <unistd.h>

namespace user_state {
namespace {

// An empty dir stays empty; joining it would give "/resconf", a path at the file system's root.
std::string below(const std::string &dir, const char *name) {
    return dir.empty() ? std::string() : dir + "/" + name;
}

} // namespace

bool bundleWritable() {
    return user_dirs::isWritableDir(bundle::bundleDir());
}

std::string logFilePath() {
    if (bundleWritable()) {
        std::string log = bundle::logFilePath();
        // ENOENT is fine too: the folder is writable, so the log can be created.
        if (::access(log.c_str(), W_OK) == 0 || errno == ENOENT)
            return log;
    }
    return below(user_dirs::stateDir(), "pelmora.log");
}

std::string savedSettingsPath() {
    if (bundleWritable())
        return bundle::resourceDir() + "/resconf";
    return below(user_dirs::configDir(), "resconf");
}

std::string userSettingsPath() {
    return bundleWritable() ? std::string() : below(user_dirs::configDir(), "resconf");
}

} // namespace user_state
