#include "clients/core/user/user_state.h"

#include "clients/core/config/bundle.h"
#include "clients/core/user/user_dirs.h"
#include "common/sshhandler.h"
#include "common/util/unique_fd.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace user_state {
namespace {

std::string below(const std::string &dir, const char *name) {
    return dir.empty() ? std::string() : dir + "/" + name;
}

bool systemFileRead() {
    struct stat st {};
    return ::stat(bundle::systemResconfPath().c_str(), &st) == 0;
}

// "save data" rewrites the administrator's own file only in a bundle the user may write.
bool savesIntoBundle() {
    return !systemFileRead() && bundleWritable();
}

} // namespace

bool bundleWritable() {
    return user_dirs::isWritableDir(bundle::bundleDir());
}

std::string logFilePath() {
    if (bundleWritable()) {
        // In a bundle a group shares, another member may have put a file of theirs there (to read
        // this user's log), a link, or a FIFO that would hang every log line.
        std::string log = bundle::logFilePath();
        struct stat st {};
        if (::lstat(log.c_str(), &st) != 0 && errno == ENOENT)
            return log;
        if (UniqueFd fd(sshhandler_log_open(log.c_str())); fd)
            return log;
    }
    return below(user_dirs::stateDir(), "pelmora.log");
}

std::string adminSettingsPath() {
    return systemFileRead() ? bundle::systemResconfPath() : bundle::resourceDir() + "/resconf";
}

std::string savedSettingsPath() {
    if (savesIntoBundle())
        return bundle::resourceDir() + "/resconf";
    return below(user_dirs::configDir(), "resconf");
}

std::string userSettingsPath() {
    return savesIntoBundle() ? std::string() : below(user_dirs::configDir(), "resconf");
}

} // namespace user_state
