// tamper-relay: stands between a client and an SSH gateway on 127.0.0.1 and flips one byte of
// one connection, as an attacker on the network path could.
//
//   tamper-relay --target-port PORT --flip DIRECTION:CONNECTION:OFFSET[:MASK]
//
// DIRECTION is "down" (gateway to client) or "up" (client to gateway), CONNECTION the number of
// the accepted connection (0 is the first), OFFSET the byte of that direction's stream, counted
// from 0, that is XORed with MASK (default 0x01). Prints {"port":N} once it listens on a free
// port, and {"event":"flipped",...} when the byte went through. Runs until it is killed.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

struct Flip {
    bool down = true;
    int connection = 0;
    uint64_t offset = 0;
    unsigned char mask = 0x01;
};

std::mutex out_mutex;

void say(const std::string &line) {
    std::lock_guard<std::mutex> lock(out_mutex);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

bool parse_flip(const char *text, Flip &flip) {
    char direction[8] = {};
    unsigned long long offset = 0;
    unsigned mask = 0x01;
    int connection = 0;
    int fields = sscanf(text, "%7[a-z]:%d:%llu:%i", direction, &connection, &offset, &mask);
    if (fields < 3 || connection < 0 || mask == 0 || mask > 0xff)
        return false;
    if (strcmp(direction, "down") != 0 && strcmp(direction, "up") != 0)
        return false;
    flip.down = strcmp(direction, "down") == 0;
    flip.connection = connection;
    flip.offset = offset;
    flip.mask = static_cast<unsigned char>(mask);
    return true;
}

int connect_target(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Copies one direction until either side ends; passes an end of file on, and a reset as a reset.
void pump(int from, int to, const Flip *flip, int connection, const char *direction) {
    char buffer[65536];
    uint64_t position = 0;
    for (;;) {
        ssize_t got = recv(from, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0) {
                shutdown(to, SHUT_WR);
            } else {
                linger hard{1, 0};
                setsockopt(to, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                shutdown(to, SHUT_RDWR);
            }
            return;
        }
        if (flip && flip->offset >= position && flip->offset < position + static_cast<uint64_t>(got)) {
            auto &byte = reinterpret_cast<unsigned char &>(buffer[flip->offset - position]);
            unsigned was = byte;
            byte ^= flip->mask;
            say("{\"event\":\"flipped\",\"direction\":\"" + std::string(direction) +
                "\",\"connection\":" + std::to_string(connection) + ",\"offset\":" + std::to_string(flip->offset) +
                ",\"was\":" + std::to_string(was) + ",\"now\":" + std::to_string(byte) + "}");
        }
        position += static_cast<uint64_t>(got);
        for (ssize_t done = 0; done < got;) {
            ssize_t sent = send(to, buffer + done, static_cast<size_t>(got - done), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0) {
                shutdown(from, SHUT_RDWR);
                return;
            }
            done += sent;
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    uint16_t target_port = 0;
    Flip flip;
    bool have_flip = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--target-port") == 0)
            target_port = static_cast<uint16_t>(atoi(argv[i + 1]));
        else if (strcmp(argv[i], "--flip") == 0)
            have_flip = parse_flip(argv[i + 1], flip);
    }
    if (target_port == 0 || !have_flip) {
        fprintf(stderr, "usage: %s --target-port PORT --flip down|up:CONNECTION:OFFSET[:MASK]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        perror("tamper-relay: listen");
        return 1;
    }
    say("{\"port\":" + std::to_string(ntohs(address.sin_port)) + "}");
    for (int connection = 0;; ++connection) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                --connection;
                continue;
            }
            perror("tamper-relay: accept");
            return 1;
        }
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int gateway = connect_target(target_port);
        if (gateway < 0) {
            close(client);
            continue;
        }
        const Flip *mine = flip.connection == connection ? &flip : nullptr;
        // Each connection lives until the process ends: its two descriptors are never reused, so a
        // late shutdown from one pump cannot hit another connection.
        std::thread(pump, gateway, client, mine && mine->down ? mine : nullptr, connection, "down").detach();
        std::thread(pump, client, gateway, mine && !mine->down ? mine : nullptr, connection, "up").detach();
    }
}
