#include "clients/core/files/private_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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
    std::string temp = folderOf(path) + "/.pelmora.XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC); // mode 0600, O_EXCL
    if (fd < 0)
        return -1;
    bool ok = (mode == 0600 || ::fchmod(fd, static_cast<mode_t>(mode & 0777)) == 0) && writeAll(fd, contents) &&
              ::fsync(fd) == 0;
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

int writeFileInPlace(const std::string &path, std::string_view contents, unsigned mode) {
    // O_NONBLOCK: a FIFO planted under the name must not block the open; it is refused below.
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    bool created = false;
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode & 0777));
        created = fd >= 0;
    }
    if (fd < 0)
        return -1;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        ok = false;
        errno = EINVAL;
    }
    // The umask must not widen or narrow what a new file is meant to be.
    ok = ok && (!created || ::fchmod(fd, static_cast<mode_t>(mode & 0777)) == 0) && ::ftruncate(fd, 0) == 0 &&
         writeAll(fd, contents);
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    errno = error;
    return ok ? 0 : -1;
}
