// Thread records with cooperative cancellation. A stop request sets a flag, signals a condition
// variable and an eventfd, so sleeps and socket waits of the thread wake at once; the thread
// then leaves its loops by itself. pthread_cancel is never used: it would unwind through
// noexcept destructors and libssh2 frames.
#include "common/runtime/runtime.h"
#include "common/sshhandler.h"
#include "common/util/unique_fd.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct sshhandler_thread_control {
    uint64_t id = SSHHANDLER_NO_THREAD;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    UniqueFd wake_fd{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}; // readable once a stop was requested

    sshhandler_thread_control() = default;
    sshhandler_thread_control(const sshhandler_thread_control &) = delete;
    sshhandler_thread_control &operator=(const sshhandler_thread_control &) = delete;

    void request_stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        if (wake_fd) {
            uint64_t one = 1;
            ssize_t ignored = write(wake_fd.get(), &one, sizeof one);
            (void)ignored;
        }
    }

    void mark_finished() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        changed.notify_all();
    }

    bool wait_finished(int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                                [this] { return finished; });
    }
};

namespace {

std::atomic<uint64_t> next_thread_id{1};

// The control of the calling thread; threads the backend did not start get one on first use.
thread_local std::shared_ptr<sshhandler_thread_control> current;

sshhandler_thread_control &self() {
    if (!current) {
        current = std::make_shared<sshhandler_thread_control>();
        current->id = next_thread_id.fetch_add(1);
    }
    return *current;
}

} // namespace

int sshhandler_create_thread(sshhandler_thread_struct *record, void *(*function)(void *), void *argument) {
    if (!record || !function)
        return -1;
    std::shared_ptr<sshhandler_thread_control> control;
    try {
        control = std::make_shared<sshhandler_thread_control>();
    } catch (...) {
        return -1;
    }
    control->id = next_thread_id.fetch_add(1);
    record->function = function;
    record->argument = argument;
    record->control = control;
    record->thread.store(control->id, std::memory_order_release);
    try {
        std::thread([control, function, argument] {
            current = control;
            try {
                function(argument);
            } catch (...) {
                // A thread body never throws on purpose; swallow rather than terminate the process.
            }
            control->mark_finished();
        }).detach();
    } catch (...) {
        record->control.reset();
        record->thread.store(SSHHANDLER_NO_THREAD, std::memory_order_release);
        return -1;
    }
    return 0;
}

int sshhandler_end_thread(sshhandler_thread_struct *record) {
    if (!record || !record->control)
        return 0;
    record->control->request_stop();
    return 0;
}

bool sshhandler_thread_wait(sshhandler_thread_struct *record, int timeout_ms) {
    if (!record || !record->control)
        return true;
    // A thread never waits for itself: that would only burn the bound.
    if (record->control == current)
        return false;
    return record->control->wait_finished(timeout_ms);
}

bool sshhandler_end_thread_wait(sshhandler_thread_struct *record, int timeout_ms) {
    sshhandler_end_thread(record);
    return sshhandler_thread_wait(record, timeout_ms);
}

bool sshhandler_thread_running(const sshhandler_thread_struct *record) {
    if (!record || !record->control)
        return false;
    std::lock_guard<std::mutex> lock(record->control->mutex);
    return !record->control->finished;
}

uint64_t sshhandler_thread_self() {
    return self().id;
}

bool sshhandler_cancel_requested() {
    return self().stop.load(std::memory_order_acquire);
}

bool sshhandler_sleep_ms(unsigned ms) {
    auto &c = self();
    std::unique_lock<std::mutex> lock(c.mutex);
    c.changed.wait_for(lock, std::chrono::milliseconds(ms), [&c] { return c.stop.load(); });
    return !c.stop.load();
}

sshhandler_thread_waker sshhandler_thread_current_waker() {
    self();
    return current;
}

void sshhandler_thread_wake(const sshhandler_thread_waker &waker) {
    if (!waker)
        return;
    // Taking the lock orders the wake-up after the waiter's last test of its condition.
    { std::lock_guard<std::mutex> lock(waker->mutex); }
    waker->changed.notify_all();
}

bool sshhandler_wait_until(const std::function<bool()> &ready, int timeout_ms) {
    auto &c = self();
    std::unique_lock<std::mutex> lock(c.mutex);
    // What ready() said when the wait ended: it may change right afterwards.
    bool held = false;
    auto done = [&] { return c.stop.load() || (held = ready()); };
    if (timeout_ms < 0)
        c.changed.wait(lock, done);
    else
        c.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), done);
    return held && !c.stop.load();
}

int sshhandler_poll(struct pollfd *fds, nfds_t count, int timeout_ms) {
    auto &c = self();
    if (c.stop.load()) {
        errno = ECANCELED;
        return -1;
    }
    // The wake descriptor rides along as one extra entry; the scratch set is reused per thread.
    thread_local std::vector<pollfd> set;
    set.assign(fds, fds + count);
    set.push_back(pollfd{c.wake_fd.get(), POLLIN, 0});
    int r = poll(set.data(), set.size(), timeout_ms);
    if (r < 0)
        return -1;
    if (c.stop.load()) {
        errno = ECANCELED;
        return -1;
    }
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = set[i].revents;
        if (set[i].revents)
            ++ready;
    }
    return ready;
}
