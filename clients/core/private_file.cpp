/*
 * Replaces a file in one step: the contents go to a temporary file beside the target, are flushed
 * to disk, and take the target's name only after every earlier step succeeded.
 */
#include "clients/core/private_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// write() may take only part of the data, so the rest is offered again until none is left.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string folderOf(const std::string &path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

int replaceFile(const std::string &path, std::string_view contents, unsigned mode) {
    // The same folder means the same file system, which rename() needs to swap the name
    // atomically.
    std::string temp = folderOf(path) + "/.pelmora.XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC); // mode 0600, O_EXCL
    if (fd < 0)
        return -1;
    bool ok = (mode == 0600 || ::fchmod(fd, static_cast<mode_t>(mode & 0777)) == 0) && writeAll(fd, contents) &&
              ::fsync(fd) == 0;
    // errno is saved here because close() and unlink() below may overwrite it.
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
        return 0;
    if (ok)
        error = errno;
    ::unlink(temp.c_str());
    errno = error;
    return -1;
}
