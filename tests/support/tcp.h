#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Descriptor owner; closes on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : m_fd(o.release()) {}
    Fd &operator=(Fd &&o) noexcept;
    ~Fd();
    int get() const { return m_fd; }
    int release();
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// A listening socket on 127.0.0.1; port 0 picks a free one, read back into port.
Fd listenLoopback(uint16_t &port);

// A blocking connection to 127.0.0.1:port, or an empty Fd.
Fd connectLoopback(uint16_t port, int timeoutMs = 5000);

// Sends all bytes; false on error.
bool sendAll(int fd, const void *data, size_t len);

// Receives exactly len bytes within the timeout; false on timeout, error or end of stream.
bool recvExact(int fd, void *data, size_t len, int timeoutMs);

// Receives until end of stream or timeout; returns what arrived.
std::string recvUntilClose(int fd, int timeoutMs);

// A TCP server on 127.0.0.1 that runs a handler for every accepted connection on a thread of
// its own. Stopped and joined by its destructor.
class TcpServer {
public:
    using Handler = std::function<void(int fd)>;
    explicit TcpServer(Handler handler);
    ~TcpServer();
    TcpServer(const TcpServer &) = delete;
    TcpServer &operator=(const TcpServer &) = delete;
    uint16_t port() const { return m_port; }
    int accepted() const { return m_accepted.load(); }

    // Handlers for common peers.
    static void echo(int fd);

private:
    void run();
    Handler m_handler;
    Fd m_listen;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
    std::vector<std::thread> m_workers;
};

} // namespace testsupport
