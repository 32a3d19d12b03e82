// Throughput and client CPU of sshhandler_write_channel and sshhandler_read_channel on one
// direct-tcpip channel through gateway-sim, next to a minimal loop of raw libssh2 calls on the
// same session: the difference is what the channel functions themselves cost.
//   bench_channel_io --gateway PATH [--mib N] [--repeats N]
#include "common/net/connection.h"
#include "common/runtime/runtime.h"
#include "common/ssh/channel_io.h"
#include "tests/support/child_process.h"
#include "tests/support/tcp.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Starts a gateway child process, logs in to it once, then moves the same amount of data up or
// down through a fresh channel per run. Bench holds the gateway, socket and session, so start must
// succeed before upload or download. Each transfer opens a channel to a local TCP server, takes
// wall time and thread CPU around its loop, closes the channel and returns a Figure. main
// interleaves the four combinations and prints one run of each, chosen by median.
constexpr size_t CHUNK = 32 * 1024;
const char *const RESPONSE = "12345678";

// User plus system time of the calling thread only, so work in other threads and in the gateway
// process stays out. Both readings of a pair must come from one thread.
double thread_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Gives every prompt the same answer. libssh2 frees the texts itself, so each needs its own heap
// copy; the length, 8 here, leaves out the terminating zero.
void answer_prompt(const char *, int, const char *, int, int count, const LIBSSH2_USERAUTH_KBDINT_PROMPT *,
                   LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **) {
    for (int i = 0; i < count; ++i) {
        responses[i].text = strdup(RESPONSE);
        responses[i].length = static_cast<unsigned>(strlen(RESPONSE));
    }
}

// Bytes that arrived at the sink, for the uploads.
struct Sink {
    std::mutex mutex;
    std::condition_variable changed;
    size_t bytes = 0;

    void add(size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        bytes += n;
        changed.notify_all();
    }
    // False if the total has not arrived within 300 seconds. The predicate is tested under the
    // lock before sleeping, so bytes that came earlier count.
    bool wait_for(size_t total) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 300s, [&] { return bytes >= total; });
    }
};

// The wait of a minimal forwarder: on the socket, in the direction libssh2 names.
void wait_socket(LIBSSH2_SESSION *session, int fd) {
    pollfd entry{fd, sshhandler_session_wait_events(session, POLLIN), 0};
    // The result is ignored: after readiness, a signal or the 1000 ms limit, the caller just
    // repeats its libssh2 call.
    poll(&entry, 1, 1000);
}

struct Figure {
    double mb_per_s;
    double cpu_s_per_gib;
};

class Bench {
public:
    bool start(const std::string &gateway) {
        const std::string services = "/tmp/bench-channel-io-services.json";
        std::ofstream(services) << R"([{"name":"any","type":"http","remote_ip":"127.0.0.1","remote_port":"9"}])";
        if (!m_gateway.start({gateway, "serve", "--services", services, "--port", "0", "--response", RESPONSE,
                              "--allow-any-loopback"}))
            return false;
        // The gateway was given port 0, so the real port is parsed from this line: skipping the 7
        // characters of the key puts atoi at the number.
        std::string listening = m_gateway.waitForLine("\"listening\"", 20s);
        size_t at = listening.find("\"port\":");
        if (at == std::string::npos)
            return false;
        m_port = std::to_string(atoi(listening.c_str() + at + 7));

        sshhandler_library_init();
        m_start.host = "127.0.0.1";
        // A bare pointer into m_port, while the global below points at m_start: neither member may
        // change or go away while the session functions use them.
        m_start.port = m_port.c_str();
        sshhandler_start_data.store(&m_start);
        m_fd = sshhandler_connect_socket();
        if (m_fd < 0)
            return false;
        m_session = libssh2_session_init();
        // Blocking mode lets the handshake and login finish in one call each. The cipher
        // preferences must come before the handshake, which negotiates them.
        libssh2_session_set_blocking(m_session, 1);
        libssh2_session_method_pref(m_session, LIBSSH2_METHOD_CRYPT_CS, "aes256-cbc");
        libssh2_session_method_pref(m_session, LIBSSH2_METHOD_CRYPT_SC, "aes256-cbc");
        if (libssh2_session_handshake(m_session, m_fd) != 0 ||
            libssh2_userauth_keyboard_interactive(m_session, "bench", answer_prompt) != 0)
            return false;
        sshhandler_session_socket_set(m_session, m_fd);
        return true;
    }

    // Upload: bytes to a sink behind the channel, written by one of the two loops.
    Figure upload(size_t total, bool raw) {
        Sink sink;
        testsupport::TcpServer target([&sink](int fd) {
            std::vector<char> buffer(1 << 16);
            for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
                sink.add(static_cast<size_t>(n));
        });
        LIBSSH2_CHANNEL *channel = open(target.port());
        std::vector<char> chunk(CHUNK, 'u');
        auto started = Clock::now();
        double cpu = thread_cpu_seconds();
        // Sends whole chunks, so total must be a multiple of CHUNK; main's shift of whole MiB
        // ensures it. 256 MiB takes 8192 rounds.
        for (size_t sent = 0; sent < total; sent += CHUNK) {
            if (!raw) {
                if (sshhandler_write_channel(channel, chunk.data(), CHUNK) != static_cast<int>(CHUNK))
                    fail("sshhandler_write_channel");
                continue;
            }
            // A raw write may take only part of the chunk: done advances by what was accepted, and
            // EAGAIN leaves it unchanged for the retry.
            for (size_t done = 0; done < CHUNK;) {
                ssize_t n = libssh2_channel_write_ex(channel, 0, chunk.data() + done, CHUNK - done);
                if (n == LIBSSH2_ERROR_EAGAIN)
                    wait_socket(m_session, m_fd);
                else if (n < 0)
                    fail("libssh2_channel_write_ex");
                else
                    done += static_cast<size_t>(n);
            }
        }
        // CPU is read before the wait for the sink, wall time after it: bytes still in transit
        // when the last write returns must count against throughput.
        cpu = thread_cpu_seconds() - cpu;
        if (!sink.wait_for(total))
            fail("sink");
        Figure figure = measure(total, Clock::now() - started, cpu);
        close(channel);
        return figure;
    }

    // Download: bytes from a source behind the channel, read by one of the two loops.
    Figure download(size_t total, bool raw) {
        testsupport::TcpServer source([total](int fd) {
            std::vector<char> chunk(CHUNK, 'd');
            for (size_t sent = 0; sent < total; sent += CHUNK)
                if (!testsupport::sendAll(fd, chunk.data(), CHUNK))
                    return;
            testsupport::recvUntilClose(fd, 300000);
        });
        LIBSSH2_CHANNEL *channel = open(source.port());
        std::vector<char> buffer(CHUNK);
        auto started = Clock::now();
        double cpu = thread_cpu_seconds();
        for (size_t received = 0; received < total;) {
            if (!raw) {
                unsigned char *block = nullptr;
                // Anything but a full block is a failure, which suits a source that sends whole
                // chunks. The block is the caller's to free, and freeing it is part of the
                // measured cost.
                if (sshhandler_read_channel(channel, &block, CHUNK) != static_cast<int>(CHUNK))
                    fail("sshhandler_read_channel");
                free(block);
                received += CHUNK;
                continue;
            }
            ssize_t n = libssh2_channel_read_ex(channel, 0, buffer.data(), buffer.size());
            if (n == LIBSSH2_ERROR_EAGAIN)
                wait_socket(m_session, m_fd);
            else if (n < 0)
                fail("libssh2_channel_read_ex");
            else
                received += static_cast<size_t>(n);
        }
        cpu = thread_cpu_seconds() - cpu;
        Figure figure = measure(total, Clock::now() - started, cpu);
        close(channel);
        return figure;
    }

private:
    LIBSSH2_CHANNEL *open(uint16_t port) {
        // Blocking, so that one call yields a finished channel. The loops then run non-blocking,
        // where EAGAIN tells the raw one to wait. The mode belongs to the session, not the
        // channel.
        libssh2_session_set_blocking(m_session, 1);
        LIBSSH2_CHANNEL *channel = libssh2_channel_direct_tcpip(m_session, "127.0.0.1", port);
        if (!channel)
            fail("direct-tcpip");
        sshhandler_channel_register(channel, m_session);
        libssh2_session_set_blocking(m_session, 0);
        return channel;
    }

    void close(LIBSSH2_CHANNEL *channel) {
        // Blocking again, so that EAGAIN does not cut the EOF or the free short. The channel is
        // forgotten before it is freed, while its pointer is still valid.
        libssh2_session_set_blocking(m_session, 1);
        libssh2_channel_send_eof(channel);
        sshhandler_channel_forget(channel);
        libssh2_channel_free(channel);
    }

    // Example: 256 MiB in 2 s with 0.5 s of CPU gives 268435456 / 1e6 / 2 = 134.2 MB/s and 0.5 /
    // 0.25 = 2 s per GiB.
    static Figure measure(size_t bytes, Clock::duration wall, double cpu) {
        double seconds = std::chrono::duration<double>(wall).count();
        double gib = static_cast<double>(bytes) / (1u << 30);
        return {static_cast<double>(bytes) / 1e6 / seconds, cpu / gib};
    }

    [[noreturn]] static void fail(const char *what) {
        fprintf(stderr, "bench_channel_io: %s failed: %s\n", what,
                sshhandler_last_error_text ? sshhandler_last_error_text : "");
        exit(1);
    }

    testsupport::ChildProcess m_gateway;
    sshhandler_start_data_struct m_start;
    std::string m_port;
    int m_fd = -1;
    LIBSSH2_SESSION *m_session = nullptr;
};

// Orders by throughput, so the CPU value shown belongs to that same run and is no median of its
// own. An even count takes the upper middle: 4 runs give index 2. The list must not be empty; main
// runs at least one repeat.
Figure median(std::vector<Figure> runs) {
    auto middle = runs.begin() + static_cast<long>(runs.size() / 2);
    std::nth_element(runs.begin(), middle, runs.end(),
                     [](const Figure &a, const Figure &b) { return a.mb_per_s < b.mb_per_s; });
    return *middle;
}

} // namespace

int main(int argc, char **argv) {
    std::string gateway;
    size_t mib = 256;
    int repeats = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--gateway")
            gateway = argv[i + 1];
        else if (option == "--mib")
            mib = static_cast<size_t>(atol(argv[i + 1]));
        else if (option == "--repeats")
            repeats = std::max(1, atoi(argv[i + 1]));
    }
    if (gateway.empty() || mib == 0) {
        fprintf(stderr, "usage: bench_channel_io --gateway PATH [--mib N] [--repeats N]\n");
        return 2;
    }
    Bench bench;
    if (!bench.start(gateway)) {
        fprintf(stderr, "bench_channel_io: could not log in to %s\n", gateway.c_str());
        return 1;
    }
    const size_t total = mib << 20;
    struct Row {
        const char *name;
        std::function<Figure()> run;
        std::vector<Figure> runs;
    };
    std::vector<Row> rows = {
        {"upload   sshhandler_write_channel", [&] { return bench.upload(total, false); }, {}},
        {"upload   raw libssh2 loop        ", [&] { return bench.upload(total, true); }, {}},
        {"download sshhandler_read_channel ", [&] { return bench.download(total, false); }, {}},
        {"download raw libssh2 loop        ", [&] { return bench.download(total, true); }, {}},
    };
    for (int r = 0; r < repeats; ++r) // alternate, so load changes hit every row alike
        for (Row &row : rows)
            row.runs.push_back(row.run());
    // Call size and cipher are fixed text here, so they must change together with CHUNK and the
    // preferences in start.
    printf("%zu MiB per run, median of %d, 32 KiB calls, aes256-cbc\n", mib, repeats);
    for (Row &row : rows) {
        Figure f = median(row.runs);
        printf("%s  %7.1f MB/s  %6.2f client CPU s/GiB\n", row.name, f.mb_per_s, f.cpu_s_per_gib);
    }
    return 0;
}
