#include "common/runtime/runtime.h"
#include "common/ssh/tunnels.h"
#include "tests/support/backend_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

size_t count_log(const std::string &needle) {
    return testsupport::BackendWithLog::count(needle);
}

// An empty tunnel list and a running backend whose level-2 log lines are collected.
class Tunnels : public ::testing::Test {
protected:
    Tunnels() : m_backend(2), m_start(m_backend.start) {}
    void SetUp() override { sshhandler_tunnels.store(nullptr); }
    void TearDown() override {
        while (sshhandler_tunnel *t = sshhandler_tunnels.load()) {
            sshhandler_tunnel_remove(t);
            sshhandler_tunnel_free(t);
        }
    }

    static sshhandler_tunnel *fresh() {
        sshhandler_tunnel *t = sshhandler_tunnel_alloc();
        sshhandler_tunnel_initialize(t);
        return t;
    }

    static std::vector<sshhandler_tunnel *> walk() {
        std::vector<sshhandler_tunnel *> all;
        for (sshhandler_tunnel *t = sshhandler_tunnel_next(nullptr); t; t = sshhandler_tunnel_next(t))
            all.push_back(t);
        return all;
    }

    testsupport::BackendWithLog m_backend;
    sshhandler_start_data_struct &m_start;
};

TEST_F(Tunnels, InitializeSetsTheDocumentedFields) {
    sshhandler_tunnel *t = sshhandler_tunnel_alloc();
    ASSERT_NE(t, nullptr);
    t->state = 1;
    t->local_poll.fd = 5;
    t->last_error_code = 7;
    sshhandler_tunnel_initialize(t);
    EXPECT_EQ(t->next.load(), nullptr);
    EXPECT_EQ(t->service, nullptr);
    for (const sshhandler_poll_entry *e : {&t->server_poll, &t->local_poll}) {
        EXPECT_EQ(e->fd.load(), -1);
        EXPECT_EQ(e->events, POLLIN | POLLPRI | POLLERR);
    }
    EXPECT_EQ(t->session, nullptr);
    EXPECT_EQ(t->channel, nullptr);
    EXPECT_EQ(t->otp, nullptr);
    EXPECT_EQ(t->state.load(), 0);
    EXPECT_EQ(t->last_error_code, -1);
    EXPECT_EQ(t->last_error_text, nullptr);
    EXPECT_EQ(t->worker_thread.thread.load(), SSHHANDLER_NO_THREAD);
    sshhandler_tunnel_free(t);
}

TEST_F(Tunnels, AppendKeepsOrder) {
    sshhandler_tunnel *a = fresh(), *b = fresh(), *c = fresh();
    EXPECT_EQ(sshhandler_tunnel_append(a), a);
    EXPECT_EQ(sshhandler_tunnels.load(), a);
    sshhandler_tunnel_append(b);
    sshhandler_tunnel_append(c);
    EXPECT_EQ(walk(), (std::vector<sshhandler_tunnel *>{a, b, c}));
    EXPECT_EQ(sshhandler_tunnels_lock.load(), 0);
}

TEST_F(Tunnels, RemoveUnlinksOnlyTheRecordSought) {
    struct Case {
        int remove; // index of four, or -1: a record not in the list
        std::vector<int> left;
    };
    for (const Case &c : {Case{0, {1, 2, 3}}, Case{1, {0, 2, 3}}, Case{3, {0, 1, 2}}, Case{-1, {0, 1, 2, 3}}}) {
        std::vector<sshhandler_tunnel *> records;
        for (int i = 0; i < 4; ++i)
            records.push_back(sshhandler_tunnel_append(fresh()));
        sshhandler_tunnel *outsider = fresh();
        sshhandler_tunnel *gone = c.remove < 0 ? outsider : records[c.remove];
        sshhandler_tunnel *next_before = gone->next.load();
        sshhandler_tunnel_remove(gone);
        std::vector<sshhandler_tunnel *> expected;
        for (int i : c.left)
            expected.push_back(records[i]);
        EXPECT_EQ(walk(), expected) << "removing " << c.remove;
        EXPECT_EQ(gone->next.load(), next_before) << "next of a removed record stays";
        EXPECT_EQ(sshhandler_tunnels_lock.load(), 0);
        if (c.remove >= 0)
            sshhandler_tunnel_free(gone);
        sshhandler_tunnel_free(outsider);
        TearDown();
    }
}

// Workers look themselves up while the management side appends, removes and frees other records:
// under ASan a walk that touched a freed record would fail here.
TEST_F(Tunnels, WorkersFindTheirRecordWhileTheListChanges) {
    constexpr int kWorkers = 4;
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0}, lookups{0};
    struct Context {
        std::atomic<bool> *done;
        std::atomic<int> *mismatches, *lookups;
        sshhandler_tunnel *self;
    };
    std::vector<sshhandler_tunnel *> workers;
    std::vector<Context> contexts(kWorkers);
    for (int i = 0; i < kWorkers; ++i)
        workers.push_back(sshhandler_tunnel_append(fresh()));
    for (int i = 0; i < kWorkers; ++i) {
        contexts[i] = Context{&done, &mismatches, &lookups, workers[i]};
        auto body = [](void *arg) -> void * {
            auto *ctx = static_cast<Context *>(arg);
            while (!ctx->done->load()) {
                if (sshhandler_tunnel_of_current_worker() != ctx->self)
                    ++*ctx->mismatches;
                ++*ctx->lookups;
            }
            return nullptr;
        };
        ASSERT_EQ(sshhandler_create_thread(&workers[i]->worker_thread, body, &contexts[i]), 0);
    }
    for (int round = 0; round < 2000 || lookups.load() < 1000; ++round) {
        sshhandler_tunnel *t = sshhandler_tunnel_append(fresh());
        sshhandler_tunnel_remove(t);
        sshhandler_tunnel_free(t);
    }
    done = true;
    for (sshhandler_tunnel *w : workers)
        EXPECT_TRUE(sshhandler_thread_wait(&w->worker_thread, 10000));
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(sshhandler_tunnel_of_current_worker(), nullptr) << "the test thread is nobody's worker";
}

bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// A tunnel whose local and gateway sockets are one end of a socket pair each; the test keeps the
// other ends (local_peer, server_peer) and closes them.
struct WiredTunnel {
    int local_peer = -1, server_peer = -1;
    sshhandler_tunnel *tunnel = nullptr;
    int local() const { return tunnel->local_poll.fd.load(); }
    int server() const { return tunnel->server_poll.fd.load(); }
};

WiredTunnel wired_tunnel() {
    int local[2], server[2];
    WiredTunnel w;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, local) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, server) != 0)
        return w;
    w.tunnel = sshhandler_tunnel_alloc();
    sshhandler_tunnel_initialize(w.tunnel);
    w.tunnel->local_poll.fd = local[0];
    w.tunnel->server_poll.fd = server[0];
    w.local_peer = local[1];
    w.server_peer = server[1];
    return w;
}

TEST_F(Tunnels, CloseClosesEachSocketOnce) {
    WiredTunnel w = wired_tunnel();
    ASSERT_NE(w.tunnel, nullptr);
    const int local = w.local(), server = w.server();

    sshhandler_tunnel_close(w.tunnel);
    EXPECT_EQ(w.local(), -1);
    EXPECT_EQ(w.server(), -1);
    EXPECT_FALSE(is_open(local));
    EXPECT_FALSE(is_open(server));
    char byte;
    EXPECT_EQ(read(w.local_peer, &byte, 1), 0) << "the local client sees the end";
    EXPECT_EQ(count_log("closesocket"), 2u);

    // The numbers are taken again by unrelated descriptors; a second close must leave them alone.
    ASSERT_EQ(dup2(w.local_peer, local), local);
    ASSERT_EQ(dup2(w.server_peer, server), server);
    sshhandler_tunnel_close(w.tunnel);
    EXPECT_TRUE(is_open(local));
    EXPECT_TRUE(is_open(server));
    EXPECT_EQ(count_log("closesocket"), 2u);
    for (int fd : {local, w.local_peer, server, w.server_peer})
        close(fd);
    sshhandler_tunnel_free(w.tunnel);
}

TEST_F(Tunnels, CloseOfAnEmptyRecordClosesNothing) {
    sshhandler_tunnel *t = fresh();
    sshhandler_tunnel_close(t);
    sshhandler_tunnel_close(nullptr);
    EXPECT_EQ(count_log("closesocket"), 0u);
    EXPECT_EQ(count_log("freeing channel"), 0u);
    EXPECT_EQ(count_log("disconnecting and freeing session"), 0u);
    sshhandler_tunnel_free(t);
}

TEST_F(Tunnels, ConcurrentClosersCloseEachSocketOnce) {
    for (int round = 0; round < 50; ++round) {
        WiredTunnel w = wired_tunnel();
        ASSERT_NE(w.tunnel, nullptr);
        testsupport::BackendWithLog::clearLog();
        std::thread other([&w] { sshhandler_tunnel_close(w.tunnel); });
        sshhandler_tunnel_close(w.tunnel);
        other.join();
        EXPECT_EQ(count_log("closesocket"), 2u);
        close(w.local_peer);
        close(w.server_peer);
        sshhandler_tunnel_free(w.tunnel);
    }
}

// ---- timers

std::atomic<int> fired{0};
int count_call(void *) {
    ++fired;
    return 0;
}

bool wait_until(const std::atomic<int> &value, int expected, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (value.load() != expected && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return value.load() == expected;
}

TEST_F(Tunnels, TimerOfNSecondsSleepsNPlusOneTimes) {
    for (int seconds : {0, 2}) {
        fired = 0;
        sshhandler_thread_struct record;
        auto started = Clock::now();
        ASSERT_EQ(sshhandler_timer(&record, seconds, count_call, nullptr), 0);
        // N sleeps would have fired by N seconds; the N + 1st cannot end before N + 1 seconds.
        std::this_thread::sleep_until(started + std::chrono::seconds(seconds) + 500ms);
        EXPECT_EQ(fired.load(), 0) << seconds << " s timer fired early";
        EXPECT_TRUE(wait_until(fired, 1, 10s)) << seconds << " s timer never fired";
        EXPECT_GE(Clock::now() - started, std::chrono::seconds(seconds + 1));
        EXPECT_TRUE(sshhandler_thread_wait(&record, 5000));
    }
}

TEST_F(Tunnels, CancelledTimerEndsAtOnceAndNeverCallsBack) {
    fired = 0;
    sshhandler_thread_struct record;
    ASSERT_EQ(sshhandler_timer(&record, 0, count_call, nullptr), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sshhandler_end_thread_wait(&record, 1000)) << "a cancel takes effect within a second";
    EXPECT_EQ(fired.load(), 0);
    // The record is reusable for the next timer, as the management thread's one timer record is.
    ASSERT_EQ(sshhandler_timer(&record, 0, count_call, nullptr), 0);
    EXPECT_TRUE(wait_until(fired, 1, 10s));
}

TEST_F(Tunnels, ConnectTimerCallbacksOnlyTrace) {
    m_start.loglevel = 4;
    sshhandler_tunnel *t = fresh();
    EXPECT_EQ(sshhandler_timer_tunnel_timeout(t), 0);
    EXPECT_EQ(sshhandler_timer_vnc_timeout(t), 0);
    EXPECT_EQ(count_log("sshhandler_timer_tunnel_timeout called"), 1u);
    EXPECT_EQ(count_log("sshhandler_timer_vnc_timeout called"), 1u);
    sshhandler_tunnel_free(t);
}

} // namespace
