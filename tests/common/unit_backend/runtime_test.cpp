/*
 * Exercises the backend's runtime layer: start data, messages to the callback, logging, last
 * errors, text helpers, stoppable threads and the command block. Much of it works through the
 * global pointers sshhandler_start_data and sshhandler_command, so a test points them at a record
 * of its own and puts them back before that record goes away. RunningBackend does so for the start
 * data, while the command block tests save and restore their pointer by hand.
 */
#include "common/runtime/runtime.h"
#include "tests/support/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Installs a start data record as the running backend's for the test's duration.
class RunningBackend {
public:
    // The record is published with its defaults, and a test then sets fields through operator->.
    // Tests that lend it path.c_str() declare the path before the backend, so the string outlives
    // the record.
    RunningBackend() : m_start(sshhandler_start_data_init()) { sshhandler_start_data.store(m_start); }
    ~RunningBackend() {
        // The pointer is cleared before the record is deleted, so a later load finds null and not
        // freed memory.
        sshhandler_start_data.store(nullptr);
        delete m_start;
    }
    sshhandler_start_data_struct *operator->() { return m_start; }

private:
    sshhandler_start_data_struct *m_start;
};

// Messages taken by collect() and not yet freed. The test that receives them has to release them
// with sshhandler_callback_passover_free().
std::vector<sshhandler_callback_passover_struct *> received;
int collect(sshhandler_callback_passover_struct *m) {
    received.push_back(m);
    return 0;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(StartData, DefaultsInFieldOrder) {
    auto *s = sshhandler_start_data_init();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->loglevel, 0);
    // Comparing the values as one list shows two swapped defaults as well as a wrong one.
    std::vector<int> timeouts{s->connect_timeout,     s->auth_timeout,   s->user_timeout, s->proxy_timeout,
                              s->servicelist_timeout, s->tunnel_timeout, s->otp_timeout};
    EXPECT_EQ(timeouts, (std::vector<int>{10, 10, 1200, 5, 30, 10, 5}));
    for (const char *text : {s->logfile, s->auth_type, s->host, s->port, s->user, s->password, s->domain, s->proxy_host,
                             s->proxy_port, s->proxy_user, s->proxy_password, s->hostkey_hash, s->version, s->os_name})
        EXPECT_EQ(text, nullptr);
    EXPECT_EQ(s->callback, nullptr);
    EXPECT_EQ(s->log_function, nullptr);
    delete s;
}

TEST(Messages, TextAndNoText) {
    RunningBackend backend;
    backend->callback = collect;
    received.clear();
    sshhandler_callback(SSHHANDLER_MSG_SERVICELIST, "tunnel list received");
    sshhandler_callback_notext(SSHHANDLER_MSG_AUTH_CHALLENGE);
    // The percent signs belong to the argument, not to the format, so they must arrive unchanged
    // and %n must not be acted on.
    sshhandler_callback(SSHHANDLER_ERR_INTERNAL, "%s", "50% from outside %n");
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0]->type, 502u);
    // The length leaves out the terminating null: 6 + 1 + 4 + 1 + 8 characters make 20.
    EXPECT_EQ(received[0]->text_len, 20u);
    EXPECT_STREQ(received[0]->text, "tunnel list received");
    EXPECT_EQ(received[1]->text, nullptr);
    EXPECT_EQ(received[1]->text_len, 0u);
    EXPECT_EQ(received[1]->data, nullptr);
    EXPECT_STREQ(received[2]->text, "50% from outside %n");
    for (auto *m : received)
        sshhandler_callback_passover_free(m);
    received.clear();
}

// No RunningBackend is created here, so the start data pointer is null and there is no callback to
// reach. The caller learns of it through -1.
TEST(Messages, DroppedWhileNoBackendRuns) {
    received.clear();
    EXPECT_EQ(sshhandler_callback(SSHHANDLER_ERR_INTERNAL, "x"), -1);
    EXPECT_TRUE(received.empty());
}

TEST(Messages, PayloadIsCopied) {
    unsigned char bytes[3] = {1, 2, 3};
    auto *m = sshhandler_callback_passover_new(5, nullptr, 3, bytes);
    ASSERT_NE(m, nullptr);
    // Changing the source after the call tells a copy from a kept pointer: the message must still
    // hold 1.
    bytes[0] = 9;
    EXPECT_EQ(m->data_len, 3u);
    EXPECT_EQ(m->data[0], 1);
    sshhandler_callback_passover_free(m);
    // Freeing null is part of the contract, so callers need no check of their own.
    sshhandler_callback_passover_free(nullptr);
}

TEST(Names, KnownAndUnknown) {
    EXPECT_STREQ(sshhandler_message_name(200), "SSHHANDLER_ERR_CONNECT");
    EXPECT_STREQ(sshhandler_message_name(99999999), "SSHHANDLER_ERR_DISCONNECTED");
    // An unknown number gives null and no substitute text, so a caller has to check before
    // printing the name.
    EXPECT_EQ(sshhandler_message_name(4711), nullptr);
}

TEST(Logging, LevelZeroCreatesNoFile) {
    auto dir = testsupport::makeTempDir("log");
    auto path = dir + "/pelmora.log";
    RunningBackend backend;
    backend->logfile = path.c_str();
    // The level is still the default 0, below the message's 1. The file must not even be created,
    // and rmdir further down could not remove a folder that held one.
    SSHHANDLER_LOG(1, "never %d", 1);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
    rmdir(dir.c_str());
}

TEST(Logging, LinesHaveThreadPrefixAndRespectLevel) {
    auto dir = testsupport::makeTempDir("log");
    auto path = dir + "/pelmora.log";
    RunningBackend backend;
    backend->logfile = path.c_str();
    // The threshold is inclusive: with 2 set, the level 2 line is written and the level 3 line is
    // dropped. The line from SSHHANDLER_LOG_CALLED() must be missing as well.
    backend->loglevel = 2;
    SSHHANDLER_LOG(2, "connecting %s", "socket");
    SSHHANDLER_LOG(3, "too detailed");
    SSHHANDLER_LOG_CALLED();
    std::string log = readFile(path);
    EXPECT_NE(log.find(" - connecting socket\n"), std::string::npos);
    // A search backwards from position 0 can match at the very start alone, which makes this a
    // test of the prefix.
    EXPECT_EQ(log.rfind("thread ", 0), 0u);
    EXPECT_EQ(log.find("too detailed"), std::string::npos);
    EXPECT_EQ(log.find("called"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The log has to be readable and writable for its owner and closed to everyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(Logging, ConcurrentLinesNeverInterleave) {
    auto dir = testsupport::makeTempDir("log");
    auto path = dir + "/pelmora.log";
    RunningBackend backend;
    backend->logfile = path.c_str();
    backend->loglevel = 5;
    // A long run of one character makes a foreign prefix or a break within a line show up in the
    // comparison below.
    const std::string payload(500, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                SSHHANDLER_LOG(1, "%s", payload.c_str());
        });
    for (auto &t : threads)
        t.join();
    std::istringstream lines(readFile(path));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // Adding 3 skips the separator, leaving the text after the thread prefix. ASSERT stops at
        // the first bad line instead of reporting hundreds.
        ASSERT_EQ(line.substr(line.find(" - ") + 3), payload);
    }
    // 8 threads with 100 lines each: a lost line lowers the count, a split one raises it.
    EXPECT_EQ(count, 800);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(Logging, LogFunctionWhenNoFile) {
    // A lambda without captures is needed for a plain function pointer, and it can reach this list
    // because the list is static. A static list also outlives one run of the test, hence the
    // clear().
    static std::vector<std::string> lines;
    lines.clear();
    RunningBackend backend;
    backend->loglevel = 1;
    backend->log_function = [](const char *line) { lines.emplace_back(line); };
    SSHHANDLER_LOG(1, "hello");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" - hello"), std::string::npos);
}

// Texts from the gateway and the proxy go into log lines: a line break there would forge a line of
// its own, a terminal escape would act on the terminal of whoever reads the log.
TEST(Logging, ControlBytesAreEscapedInEveryLine) {
    auto dir = testsupport::makeTempDir("log");
    auto path = dir + "/pelmora.log";
    RunningBackend backend;
    backend->logfile = path.c_str();
    backend->loglevel = 1;
    SSHHANDLER_LOG(1, "server said %s", "ok\nthread 1 - forged\r\x1b]0;title\x07\x1b[2J\\x41\x7f J\xc3\xbcrgen\t.");
    const std::string log = readFile(path);
    // The backslash is escaped too, as \x5c, so text that merely spells \x41 cannot be mistaken
    // for an escaped byte. The two bytes of the UTF-8 letter pass unchanged, while tab and 0x7f do
    // not. The one real line break is the logger's own at the end.
    EXPECT_EQ(log.substr(log.find(" - ") + 3),
              "server said ok\\x0athread 1 - forged\\x0d\\x1b]0;title\\x07\\x1b[2J\\x5cx41\\x7f J\xc3\xbcrgen\\x09.\n");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(LastError, SecondRecordWins) {
    // Both the number and the text must be replaced, so that they describe the same failure.
    sshhandler_set_last_error(200, "server unreachable");
    sshhandler_set_last_error(202, "proxy server unreachable %d", 7);
    EXPECT_EQ(sshhandler_last_error, 202u);
    EXPECT_STREQ(sshhandler_last_error_text, "proxy server unreachable 7");
}

TEST(LastError, KeptPerThread) {
    sshhandler_set_last_error(200, "main");
    // join() makes sure that the other thread has recorded its error before this thread's text is
    // compared.
    std::thread([] { sshhandler_set_last_error(5, "other"); }).join();
    EXPECT_STREQ(sshhandler_last_error_text, "main");
}

TEST(LastError, OnTunnel) {
    sshhandler_tunnel tunnel;
    sshhandler_tun_set_last_error(&tunnel, 601, "remote server disconnected (read/%d)", -7);
    sshhandler_tun_set_last_error(&tunnel, 602, "local client disconnected (recv=0)");
    EXPECT_EQ(tunnel.last_error_code, 602);
    EXPECT_STREQ(tunnel.last_error_text, "local client disconnected (recv=0)");
    // The text stays with the tunnel record and is released here with free(), so it has to come
    // from the malloc family.
    free(tunnel.last_error_text);
}

struct Base64Case {
    std::string in, out;
};

TEST(Base64, Rfc4648Vectors) {
    // The test vectors of RFC 4648, section 10.
    std::vector<Base64Case> cases{{"", ""},
                                  {"f", "Zg=="},
                                  {"fo", "Zm8="},
                                  {"foo", "Zm9v"},
                                  {"foob", "Zm9vYg=="},
                                  {"fooba", "Zm9vYmE="},
                                  {"foobar", "Zm9vYmFy"},
                                  {"user:pa ss", "dXNlcjpwYSBzcw=="}};
    // The inputs cover the three possible remainders of the length divided by 3: "f" ends in two
    // padding signs, "fo" in one and "foo" in none.
    for (auto &c : cases) {
        char *out = sshhandler_bin_to_base64(reinterpret_cast<const unsigned char *>(c.in.data()), c.in.size());
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), c.out) << "input " << c.in;
        free(out);
    }
    // Bytes above 0x7f and a zero byte: the 24 bits split into 63, 63, 56 and 0, which are '/',
    // '/', '4' and 'A'. Sign extension or a stop at the zero would change the result.
    const unsigned char high[] = {0xff, 0xfe, 0x00};
    char *out = sshhandler_bin_to_base64(high, 3);
    EXPECT_STREQ(out, "//4A");
    free(out);
}

TEST(Asprintf, FormatsAndReportsLength) {
    char *out = nullptr;
    // The result is the length without the terminating null: 5 + 1 + 4 + 1 + 4 = 15, with 401
    // padded to 0401.
    EXPECT_EQ(sshhandler_asprintf(&out, "HELLO;%04d;%04d", 2103, 401), 15);
    EXPECT_STREQ(out, "HELLO;2103;0401");
    free(out);
}

// Ending a record that holds no thread counts as success, so cleanup code can call it without
// knowing whether the thread was ever started.
TEST(Threads, EndingARecordWithoutThreadDoesNothing) {
    sshhandler_thread_struct record;
    EXPECT_EQ(sshhandler_end_thread(&record), 0);
    EXPECT_TRUE(sshhandler_end_thread_wait(&record, 10));
    EXPECT_FALSE(sshhandler_thread_running(&record));
    EXPECT_EQ(record.thread.load(), SSHHANDLER_NO_THREAD);
}

TEST(Threads, StopWakesASleepAtOnce) {
    sshhandler_thread_struct record;
    static std::atomic<bool> woke_by_stop{false};
    ASSERT_EQ(sshhandler_create_thread(
                  &record,
                  [](void *) -> void * {
                      // The sleep returns false when a stop cuts it short, hence the negation.
                      woke_by_stop = !sshhandler_sleep_ms(60000);
                      return nullptr;
                  },
                  nullptr),
              0);
    EXPECT_NE(record.thread.load(), SSHHANDLER_NO_THREAD);
    // Gives the thread time to enter its sleep, so that the stop has to wake it and is not merely
    // noticed beforehand.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto begin = Clock::now();
    EXPECT_TRUE(sshhandler_end_thread_wait(&record, 2000));
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(1000));
    EXPECT_TRUE(woke_by_stop);
    EXPECT_FALSE(sshhandler_thread_running(&record));
}

TEST(Threads, StopWakesASocketWait) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    sshhandler_thread_struct record;
    static std::atomic<int> result{0};
    static std::atomic<int> error{0};
    static int readEnd;
    // Nothing is written to this pipe, so within the 2 s allowed below the stop is what can end
    // the wait.
    readEnd = fds[0];
    ASSERT_EQ(sshhandler_create_thread(
                  &record,
                  [](void *) -> void * {
                      pollfd p{readEnd, POLLIN, 0};
                      result = sshhandler_poll(&p, 1, 60000);
                      // errno belongs to the thread that made the call, so it has to be copied
                      // here for the test to see it.
                      error = errno;
                      return nullptr;
                  },
                  nullptr),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(sshhandler_end_thread_wait(&record, 2000));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ECANCELED);
    close(fds[0]);
    close(fds[1]);
}

TEST(Threads, PollReportsReadyEntries) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    pollfd p[2] = {{fds[1], POLLIN, 0}, {fds[0], POLLIN, 0}};
    // The result counts ready entries, not descriptors passed in: the pipe's write end has nothing
    // to read, its read end has one byte.
    EXPECT_EQ(sshhandler_poll(p, 2, 1000), 1);
    EXPECT_EQ(p[0].revents, 0);
    EXPECT_TRUE(p[1].revents & POLLIN);
    close(fds[0]);
    close(fds[1]);
}

TEST(Threads, IdsAreDistinctAndStable) {
    uint64_t mine = sshhandler_thread_self();
    EXPECT_EQ(mine, sshhandler_thread_self());
    uint64_t other = 0;
    std::thread([&] { other = sshhandler_thread_self(); }).join();
    EXPECT_NE(mine, other);
}

TEST(CommandBlock, PostAndReset) {
    sshhandler_command_struct block;
    // The block lives on this function's stack, so the global pointer has to be put back before
    // the test returns.
    auto *saved = sshhandler_command;
    sshhandler_command = &block;
    int payload = 0;
    sshhandler_command_set(SSHHANDLER_CMDSTATE_POSTED, SSHHANDLER_CMD_BIND, &payload);
    EXPECT_EQ(sshhandler_command_state(), SSHHANDLER_CMDSTATE_POSTED);
    EXPECT_EQ(block.command.load(), SSHHANDLER_CMD_BIND);
    EXPECT_EQ(block.data.load(), &payload);
    // A reset clears the command and its data along with the state, so no stale pointer stays
    // behind for a later reader.
    sshhandler_command_reset();
    EXPECT_EQ(sshhandler_command_state(), SSHHANDLER_CMDSTATE_IDLE);
    EXPECT_EQ(block.command.load(), 0u);
    EXPECT_EQ(block.data.load(), nullptr);
    sshhandler_command = saved;
}

// Posters racing for the block (VNC workers, the window's bind) never overwrite each other: the
// consumer sees every post that was reported as made, once.
TEST(CommandBlock, PostsIntoAnIdleBlockNeverOverwrite) {
    sshhandler_command_struct block;
    auto *saved = sshhandler_command;
    sshhandler_command = &block;
    constexpr int POSTERS = 4, POSTS = 2000;
    // The address of a poster's element is its payload, and the consumer gets the poster's index
    // back by subtracting the start of the array.
    int owners[POSTERS] = {};
    std::atomic<int> posted[POSTERS] = {};
    std::atomic<bool> done{false};
    int seen[POSTERS] = {};
    std::thread consumer([&] {
        // Being told that the posters are done is not enough: the last post may still lie in the
        // block, so the loop runs on until the state is idle.
        while (!done.load() || sshhandler_command_state() != SSHHANDLER_CMDSTATE_IDLE) {
            if (sshhandler_command_state() != SSHHANDLER_CMDSTATE_POSTED)
                continue;
            auto *owner = static_cast<int *>(block.data.load());
            ++seen[owner - owners];
            // The reset opens the block to the next post, so the data pointer has to be read
            // before it.
            sshhandler_command_reset();
        }
    });
    std::vector<std::thread> posters;
    for (int i = 0; i < POSTERS; ++i)
        posters.emplace_back([&, i] {
            // Just the posts answered with 1 are counted. After any other answer the poster tries
            // again until it has made 2000.
            while (posted[i].load() < POSTS)
                if (sshhandler_command_post_if_idle(SSHHANDLER_CMDSTATE_POSTED, SSHHANDLER_CMD_BIND, &owners[i]) == 1)
                    posted[i].fetch_add(1);
        });
    for (auto &poster : posters)
        poster.join();
    // Set after the posters have been joined, so no post can arrive once the consumer sees it.
    done = true;
    consumer.join();
    for (int i = 0; i < POSTERS; ++i)
        EXPECT_EQ(seen[i], POSTS) << "poster " << i;
    sshhandler_command = saved;
}

std::vector<uint32_t> watched_states;
// The watcher gets no arguments, so it reads the state itself. That is what shows whether the new
// state was stored before the call.
void record_state() {
    watched_states.push_back(sshhandler_command_state());
}

// A waiting user interface wakes on the watcher alone, so it must run after every change, with
// the new state already readable.
TEST(CommandBlock, WatcherSeesEveryChangeAfterItIsStored) {
    sshhandler_command_struct block;
    auto *saved = sshhandler_command;
    sshhandler_command = &block;
    watched_states.clear();
    sshhandler_command_watch(record_state);
    sshhandler_command_set(SSHHANDLER_CMDSTATE_WAITING, SSHHANDLER_CMD_AUTH_RESPONSE, nullptr);
    sshhandler_command_set(SSHHANDLER_CMDSTATE_POSTED, SSHHANDLER_CMD_BIND, nullptr);
    sshhandler_command_reset();
    EXPECT_EQ(watched_states, (std::vector<uint32_t>{SSHHANDLER_CMDSTATE_WAITING, SSHHANDLER_CMDSTATE_POSTED,
                                                     SSHHANDLER_CMDSTATE_IDLE}));
    // The watcher is global like the block pointer, and left in place it would go on recording
    // changes made by later tests.
    sshhandler_command_watch(nullptr);
    sshhandler_command_set(SSHHANDLER_CMDSTATE_POSTED, SSHHANDLER_CMD_QUIT, nullptr);
    EXPECT_EQ(watched_states.size(), 3u) << "no calls once the watcher is removed";
    sshhandler_command = saved;
}

TEST(WouldBlock, Errnos) {
    // EINPROGRESS belongs here because a non-blocking connect reports it while the connection is
    // still being made. A refused connection, below, is a real failure.
    for (int e : {EAGAIN, EWOULDBLOCK, EINPROGRESS}) {
        errno = e;
        EXPECT_TRUE(sshhandler_would_block());
    }
    errno = ECONNREFUSED;
    EXPECT_FALSE(sshhandler_would_block());
}

} // namespace
