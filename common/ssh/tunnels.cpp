// The tunnel list under its test-and-set lock, tunnel release, and the one-shot timers.
#include "common/ssh/tunnels.h"

#include "common/runtime/runtime.h"
#include "common/ssh/channel_io.h"
#include "common/ssh/transport_fault.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

std::atomic<sshhandler_tunnel *> sshhandler_tunnels{nullptr};
std::atomic<int> sshhandler_tunnels_lock{0};
namespace {
std::atomic<int> listed_tunnels{0};     // read by the user interface without the list lock
std::atomic<bool> reset_clients{false}; // the management session is lost
} // namespace
uint32_t sshhandler_tid_counter = 0;
std::atomic<sshhandler_tunnel *> sshhandler_mgt_connecting{nullptr};
std::atomic<sshhandler_tunnel *> sshhandler_otp_expired{nullptr};

namespace {

constexpr std::chrono::milliseconds APPEND_RETRY_PAUSE{1};
constexpr std::chrono::microseconds REMOVE_RETRY_PAUSE{20};
// Bound for each blocking step of a session's goodbye (channel free, disconnect), so a peer that
// stopped reading cannot hold the closing thread.
constexpr long GOODBYE_TIMEOUT_MS = 2000;
// A timer's wait is cut into pieces of at most a day only so the milliseconds fit the sleep.
constexpr uint64_t TIMER_LONGEST_WAIT_MS = 24ULL * 3600 * 1000;

// Holds the list lock for its lifetime; the flag is cleared on every way out.
class TunnelListLock {
public:
    explicit TunnelListLock(std::chrono::microseconds retry_pause) {
        while (sshhandler_tunnels_lock.exchange(1, std::memory_order_acquire) != 0)
            std::this_thread::sleep_for(retry_pause);
    }
    ~TunnelListLock() { sshhandler_tunnels_lock.store(0, std::memory_order_release); }
    TunnelListLock(const TunnelListLock &) = delete;
    TunnelListLock &operator=(const TunnelListLock &) = delete;
};

// How long the reaper waits for an ended worker's thread to leave its body (it has only to
// return by then), and for its connect timer, which was asked to stop long before.
constexpr int WORKER_LEAVE_LIMIT_MS = 1000;

// Records of workers that have ended, waiting for the management thread to free them.
std::mutex ended_mutex;
std::vector<sshhandler_tunnel *> ended_workers;
std::atomic<bool> ended_pending{false};

bool handed_over(const sshhandler_tunnel *tunnel) {
    auto *block = sshhandler_command;
    return block && block->state.load(std::memory_order_acquire) != SSHHANDLER_CMDSTATE_IDLE &&
           block->data.load(std::memory_order_acquire) == tunnel;
}

} // namespace

sshhandler_tunnel *sshhandler_tunnel_alloc() {
    SSHHANDLER_LOG_CALLED();
    return new (std::nothrow) sshhandler_tunnel;
}

void sshhandler_tunnel_initialize(sshhandler_tunnel *tunnel) {
    SSHHANDLER_LOG_CALLED();
    if (!tunnel)
        return;
    tunnel->next.store(nullptr);
    tunnel->service = nullptr;
    for (sshhandler_poll_entry *entry : {&tunnel->server_poll, &tunnel->local_poll}) {
        entry->fd.store(-1);
        entry->events = POLLIN | POLLPRI | POLLERR;
        entry->revents = 0;
    }
    tunnel->session = nullptr;
    tunnel->channel = nullptr;
    tunnel->otp = nullptr;
    tunnel->state.store(0);
    tunnel->last_error_code = -1;
    tunnel->last_error_text = nullptr;
    tunnel->worker_thread.thread.store(SSHHANDLER_NO_THREAD);
}

void sshhandler_tunnel_free(sshhandler_tunnel *tunnel) {
    SSHHANDLER_LOG_CALLED();
    if (!tunnel)
        return;
    free(tunnel->otp);
    free(tunnel->last_error_text);
    sshhandler_tunnel_free_vnc(tunnel, false);
    delete tunnel;
}

void sshhandler_tunnel_free_vnc(sshhandler_tunnel *tunnel, bool keep_screen) {
    free(tunnel->vnc_client_init);
    tunnel->vnc_client_init = nullptr;
    if (keep_screen)
        return;
    if (tunnel->vnc_server_init) {
        free(tunnel->vnc_server_init->name);
        delete tunnel->vnc_server_init;
        tunnel->vnc_server_init = nullptr;
    }
    if (tunnel->vnc_rect) {
        free(tunnel->vnc_rect->data);
        delete tunnel->vnc_rect;
        tunnel->vnc_rect = nullptr;
    }
}

sshhandler_tunnel *sshhandler_tunnel_append(sshhandler_tunnel *tunnel) {
    SSHHANDLER_LOG_CALLED();
    if (!tunnel)
        return nullptr;
    TunnelListLock lock(APPEND_RETRY_PAUSE);
    listed_tunnels.fetch_add(1);
    sshhandler_tunnel *last = sshhandler_tunnels.load();
    if (!last) {
        sshhandler_tunnels.store(tunnel);
        return tunnel;
    }
    while (sshhandler_tunnel *next = last->next.load())
        last = next;
    last->next.store(tunnel);
    return tunnel;
}

void sshhandler_tunnel_remove(sshhandler_tunnel *tunnel) {
    SSHHANDLER_LOG_CALLED();
    if (!tunnel)
        return;
    TunnelListLock lock(REMOVE_RETRY_PAUSE);
    sshhandler_tunnel *previous = nullptr;
    for (sshhandler_tunnel *t = sshhandler_tunnels.load(); t; previous = t, t = t->next.load()) {
        if (t != tunnel)
            continue;
        if (previous)
            previous->next.store(t->next.load());
        else
            sshhandler_tunnels.store(t->next.load());
        listed_tunnels.fetch_sub(1);
        return;
    }
}

int sshhandler_tunnel_count() {
    return listed_tunnels.load();
}

sshhandler_tunnel *sshhandler_tunnel_next(sshhandler_tunnel *tunnel) {
    return tunnel ? tunnel->next.load() : sshhandler_tunnels.load();
}

sshhandler_tunnel *sshhandler_tunnel_find(bool (*match)(const sshhandler_tunnel *, const void *), const void *context) {
    if (!match)
        return nullptr;
    TunnelListLock lock(REMOVE_RETRY_PAUSE);
    for (sshhandler_tunnel *t = sshhandler_tunnels.load(); t; t = t->next.load())
        if (match(t, context))
            return t;
    return nullptr;
}

sshhandler_tunnel *sshhandler_tunnel_of_current_worker() {
    const uint64_t self = sshhandler_thread_self();
    return sshhandler_tunnel_find(
        [](const sshhandler_tunnel *t, const void *id) {
            return t->worker_thread.thread.load(std::memory_order_acquire) == *static_cast<const uint64_t *>(id);
        },
        &self);
}

void sshhandler_tunnel_close(sshhandler_tunnel *tunnel) {
    SSHHANDLER_LOG_CALLED();
    if (!tunnel)
        return;
    // A lost session's goodbye may wait out its bound: the client hears of the loss before it.
    if (reset_clients.load(std::memory_order_acquire))
        sshhandler_socket_reset(tunnel->local_poll);
    // The goodbye runs in blocking mode with a bound: EAGAIN handling would only add a loop here,
    // and the session is released right afterwards anyway.
    if (tunnel->session) {
        libssh2_session_set_timeout(tunnel->session, GOODBYE_TIMEOUT_MS);
        libssh2_session_set_blocking(tunnel->session, 1);
    }
    if (tunnel->channel) {
        SSHHANDLER_LOG(2, "checking libssh2_channel_eof");
        // A channel the gateway already ended is left to the session's release below.
        if (!libssh2_channel_eof(tunnel->channel)) {
            SSHHANDLER_LOG(2, "freeing channel");
            libssh2_channel_free(tunnel->channel);
        }
        sshhandler_channel_forget(tunnel->channel);
        tunnel->channel = nullptr;
    }
    if (tunnel->session) {
        SSHHANDLER_LOG(2, "disconnecting and freeing session");
        libssh2_session_disconnect_ex(tunnel->session, SSH_DISCONNECT_BY_APPLICATION,
                                      tunnel->last_error_text ? tunnel->last_error_text : "", "");
        sshhandler_session_socket_forget(tunnel->session);
        libssh2_session_free(tunnel->session);
        tunnel->session = nullptr;
    }
    SSHHANDLER_LOG(2, "closing local sockets");
    sshhandler_tunnel_close_client(tunnel, true);
    sshhandler_close_entry(tunnel->server_poll, false);
}

void sshhandler_tunnels_reset_clients(bool on) {
    reset_clients.store(on, std::memory_order_release);
}

void sshhandler_tunnel_close_client(sshhandler_tunnel *tunnel, bool shutdown_first) {
    if (reset_clients.load(std::memory_order_acquire))
        sshhandler_socket_reset(tunnel->local_poll);
    else
        sshhandler_close_entry(tunnel->local_poll, shutdown_first);
}

// ---- ended workers

void sshhandler_tunnel_worker_ended(sshhandler_tunnel *tunnel) {
    if (!tunnel)
        return;
    std::lock_guard<std::mutex> lock(ended_mutex);
    ended_workers.push_back(tunnel);
    ended_pending.store(true, std::memory_order_release);
}

void sshhandler_tunnel_reap_ended() {
    if (!ended_pending.load(std::memory_order_acquire))
        return;
    std::vector<sshhandler_tunnel *> ended;
    {
        std::lock_guard<std::mutex> lock(ended_mutex);
        ended.swap(ended_workers);
        ended_pending.store(false, std::memory_order_relaxed);
    }
    std::vector<sshhandler_tunnel *> later;
    for (sshhandler_tunnel *tunnel : ended) {
        if (tunnel == sshhandler_mgt_connecting.load() || handed_over(tunnel) ||
            !sshhandler_thread_wait(&tunnel->worker_thread, WORKER_LEAVE_LIMIT_MS)) {
            later.push_back(tunnel);
            continue;
        }
        sshhandler_end_thread_wait(&tunnel->timer_thread, WORKER_LEAVE_LIMIT_MS);
        SSHHANDLER_LOG(3, "freeing ended tunnel tid%u", tunnel->tid);
        sshhandler_tunnel_remove(tunnel);
        sshhandler_tunnel *expected = tunnel;
        sshhandler_otp_expired.compare_exchange_strong(expected, nullptr);
        sshhandler_tunnel_free(tunnel);
    }
    if (later.empty())
        return;
    std::lock_guard<std::mutex> lock(ended_mutex);
    ended_workers.insert(ended_workers.end(), later.begin(), later.end());
    ended_pending.store(true, std::memory_order_release);
}

bool sshhandler_tunnel_reap_waiting() {
    return ended_pending.load(std::memory_order_acquire);
}

void sshhandler_tunnel_forget_ended() {
    std::lock_guard<std::mutex> lock(ended_mutex);
    ended_workers.clear();
    ended_pending.store(false, std::memory_order_release);
}

// ---- timers

int sshhandler_timer(sshhandler_thread_struct *record, int seconds, int (*callback)(void *), void *argument) {
    SSHHANDLER_LOG_CALLED();
    auto *block = new (std::nothrow) sshhandler_timer_block{seconds, callback, argument};
    if (!block)
        return -1;
    if (sshhandler_create_thread(record, sshhandler_error_catcher_thread, block) != 0) {
        delete block;
        return -1;
    }
    return 0;
}

void *sshhandler_error_catcher_thread(void *argument) {
    SSHHANDLER_LOG_CALLED();
    std::unique_ptr<sshhandler_timer_block> block(static_cast<sshhandler_timer_block *>(argument));
    if (!block)
        return nullptr;
    // N seconds fire after N + 1 seconds, in one wait: a timer wakes its thread only when it fires
    // or is cancelled (the wait ends at once on a stop request), never once a second.
    uint64_t left_ms = (static_cast<uint64_t>(block->seconds < 0 ? 0 : block->seconds) + 1) * 1000;
    while (left_ms > 0) {
        const auto step = static_cast<unsigned>(std::min<uint64_t>(left_ms, TIMER_LONGEST_WAIT_MS));
        if (!sshhandler_sleep_ms(step))
            return nullptr;
        left_ms -= step;
    }
    if (sshhandler_cancel_requested() || !block->callback)
        return nullptr;
    block->callback(block->argument);
    return nullptr;
}

int sshhandler_timer_tunnel_timeout(void *) {
    SSHHANDLER_LOG_CALLED();
    return 0;
}

int sshhandler_timer_vnc_timeout(void *) {
    SSHHANDLER_LOG_CALLED();
    return 0;
}
