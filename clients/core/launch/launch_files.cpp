#include "clients/core/launch/launch_files.h"

#include "clients/core/files/private_file.h"
#include "clients/core/files/safe_name.h"
#include "clients/core/user/user_dirs.h"
#include "common/util/unique_fd.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/inotify.h>
#include <unistd.h>

namespace launch_files {
namespace {

// A fixed table, so that a signal handler can walk it without allocating or locking: a slot's
// path is complete before it is marked used.
constexpr size_t SLOTS = 64;
struct Slot {
    std::atomic<bool> used{false};
    int watch = -1;
    char path[PATH_MAX] = {};
};
std::array<Slot, SLOTS> slots;
UniqueFd inotifyFd;
unsigned counter = 0;

void release(Slot &slot) {
    slot.used.store(false);
    ::unlink(slot.path);
    if (slot.watch >= 0 && inotifyFd)
        ::inotify_rm_watch(inotifyFd.get(), slot.watch);
    slot.watch = -1;
}

void removeAndResignal(int signalNumber) {
    removeAll();
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

// Only where nobody else handles the signal: the default would end the process with the files.
void cleanUpOnSignals() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
            (current.sa_flags & SA_SIGINFO))
            continue;
        struct sigaction cleanup {};
        cleanup.sa_handler = &removeAndResignal;
        sigemptyset(&cleanup.sa_mask);
        ::sigaction(signalNumber, &cleanup, nullptr);
    }
}

Slot *freeSlot() {
    for (Slot &slot : slots)
        if (!slot.used.load())
            return &slot;
    return nullptr;
}

} // namespace

std::string write(const std::string &stem, const char *extension, std::string_view contents, Removal removal) {
    const std::string dir = folder();
    Slot *slot = freeSlot();
    if (dir.empty() || !slot)
        return {};
    if (!inotifyFd)
        inotifyFd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotifyFd)
        return {};
    cleanUpOnSignals();
    // Unique per process and launch; the folder is private, so the name need not be secret.
    const std::string path = dir + "/" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
                             safeFileName(stem) + "." + extension;
    if (path.size() >= sizeof slot->path || writePrivateFile(path, contents) != 0)
        return {};
    // Our own writing is over (the file was renamed into place): the next close is the client's.
    const uint32_t events = removal == Removal::OnceRead ? IN_CLOSE_NOWRITE | IN_DELETE_SELF : IN_DELETE_SELF;
    const int watch = ::inotify_add_watch(inotifyFd.get(), path.c_str(), events);
    std::memcpy(slot->path, path.c_str(), path.size() + 1);
    slot->watch = watch;
    slot->used.store(true);
    if (watch < 0) {
        release(*slot);
        return {};
    }
    return path;
}

int watchDescriptor() {
    return inotifyFd ? inotifyFd.get() : -1;
}

void handleWatchEvents() {
    if (!inotifyFd)
        return;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(inotifyFd.get(), buffer, sizeof buffer);
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (!(event->mask & (IN_CLOSE_NOWRITE | IN_DELETE_SELF | IN_IGNORED)))
                continue;
            for (Slot &slot : slots)
                if (slot.used.load() && slot.watch == event->wd)
                    release(slot);
        }
    }
}

void removeAll() {
    for (Slot &slot : slots)
        if (slot.used.exchange(false))
            ::unlink(slot.path);
}

void removeStale() {
    const std::string dir = folder();
    if (dir.empty())
        return;
    struct CloseDir {
        void operator()(DIR *d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> entries(::opendir(dir.c_str()));
    if (!entries)
        return;
    while (const dirent *entry = ::readdir(entries.get())) {
        // "PID-COUNTER-NAME.EXT", as write() names them
        const char *name = entry->d_name;
        char *end = nullptr;
        errno = 0;
        const long pid = std::strtol(name, &end, 10);
        if (errno != 0 || end == name || *end != '-' || pid <= 0 || pid == ::getpid())
            continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue; // that process still runs (or is another user's)
        ::unlinkat(::dirfd(entries.get()), name, 0);
    }
}

std::string folder() {
    return user_dirs::runtimeDir();
}

size_t pendingCount() {
    size_t count = 0;
    for (const Slot &slot : slots)
        count += slot.used.load() ? 1 : 0;
    return count;
}

} // namespace launch_files
