// tamper-relay: stands between a client and an SSH gateway on 127.0.0.1 and does one thing to one
// connection, as an attacker or a broken network path could.
//
//   tamper-relay --target-port PORT --flip DIRECTION:CONNECTION:OFFSET[:MASK]
//   tamper-relay --target-port PORT --cut DIRECTION:CONNECTION:OFFSET:fin|rst
//   tamper-relay --target-port PORT --stall DIRECTION:CONNECTION:OFFSET
//   tamper-relay --target-port PORT --trickle DIRECTION:CONNECTION:MS
//
// DIRECTION is "down" (gateway to client) or "up" (client to gateway), CONNECTION the number of
// the accepted connection (0 is the first), OFFSET a byte of that direction's stream, counted
// from 0. --flip XORs that byte with MASK (default 0x01); --cut passes the bytes before it and
// then ends that direction towards its receiver with an end of file or a reset; --stall passes the
// bytes before it and nothing more (the connection stays open); --trickle passes the direction one
// byte every MS milliseconds. Prints {"port":N} once it listens on a free port, and
// {"event":"flipped"|"cut"|"stalled",...} when it happened. Runs until it is killed.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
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
    enum class Kind { flip, cut_fin, cut_rst, stall, trickle } kind = Kind::flip;
    bool down = true;
    int connection = 0;
    uint64_t offset = 0;
    unsigned char mask = 0x01;
    unsigned interval_ms = 0; // trickle
};

std::mutex out_mutex;

void say(const std::string &line) {
    std::lock_guard<std::mutex> lock(out_mutex);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

bool parse_direction(const char *direction, Flip &flip) {
    if (strcmp(direction, "down") != 0 && strcmp(direction, "up") != 0)
        return false;
    flip.down = strcmp(direction, "down") == 0;
    return true;
}

bool parse_flip(const char *text, Flip &flip) {
    char direction[8] = {};
    unsigned long long offset = 0;
    unsigned mask = 0x01;
    int connection = 0;
    int fields = sscanf(text, "%7[a-z]:%d:%llu:%i", direction, &connection, &offset, &mask);
    if (fields < 3 || connection < 0 || mask == 0 || mask > 0xff || !parse_direction(direction, flip))
        return false;
    flip.kind = Flip::Kind::flip;
    flip.connection = connection;
    flip.offset = offset;
    flip.mask = static_cast<unsigned char>(mask);
    return true;
}

// --cut, --stall and --trickle: DIRECTION:CONNECTION:NUMBER[:fin|rst].
bool parse_action(const char *option, const char *text, Flip &flip) {
    char direction[8] = {};
    char how[8] = {};
    unsigned long long number = 0;
    int connection = 0;
    int fields = sscanf(text, "%7[a-z]:%d:%llu:%7[a-z]", direction, &connection, &number, how);
    if (fields < 3 || connection < 0 || !parse_direction(direction, flip))
        return false;
    flip.connection = connection;
    flip.offset = number;
    if (strcmp(option, "--cut") == 0) {
        if (fields != 4 || (strcmp(how, "fin") != 0 && strcmp(how, "rst") != 0))
            return false;
        flip.kind = strcmp(how, "fin") == 0 ? Flip::Kind::cut_fin : Flip::Kind::cut_rst;
    } else if (strcmp(option, "--stall") == 0) {
        flip.kind = Flip::Kind::stall;
    } else {
        if (number == 0 || number > 60000)
            return false;
        flip.kind = Flip::Kind::trickle;
        flip.interval_ms = static_cast<unsigned>(number);
        flip.offset = 0;
    }
    return fields == 3 || flip.kind == Flip::Kind::cut_fin || flip.kind == Flip::Kind::cut_rst;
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

bool send_all(int to, const char *data, size_t length) {
    for (size_t done = 0; done < length;) {
        ssize_t sent = send(to, data + done, length - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

void report(const char *event, const char *direction, int connection, uint64_t offset) {
    say("{\"event\":\"" + std::string(event) + "\",\"direction\":\"" + direction +
        "\",\"connection\":" + std::to_string(connection) + ",\"offset\":" + std::to_string(offset) + "}");
}

// Ends the direction towards its receiver: an end of file, or a reset (a TCP disconnect sends one
// and keeps the descriptor, which the other direction's thread still uses).
void cut(int from, int to, bool reset) {
    if (reset) {
        sockaddr unspec{};
        unspec.sa_family = AF_UNSPEC;
        connect(to, &unspec, sizeof unspec);
        connect(from, &unspec, sizeof unspec);
    } else {
        shutdown(to, SHUT_WR);
        shutdown(from, SHUT_RDWR);
    }
}

// Copies one direction until either side ends; passes an end of file on, and a reset as a reset.
void pump(int from, int to, const Flip *flip, int connection, const char *direction) {
    char buffer[65536];
    uint64_t position = 0;
    const bool trickle = flip && flip->kind == Flip::Kind::trickle;
    for (;;) {
        ssize_t got = recv(from, buffer, trickle ? 1 : sizeof buffer, 0);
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
        size_t pass = static_cast<size_t>(got);
        const bool at_offset =
            flip && !trickle && flip->offset >= position && flip->offset < position + static_cast<uint64_t>(got);
        if (at_offset && flip->kind == Flip::Kind::flip) {
            auto &byte = reinterpret_cast<unsigned char &>(buffer[flip->offset - position]);
            unsigned was = byte;
            byte ^= flip->mask;
            say("{\"event\":\"flipped\",\"direction\":\"" + std::string(direction) +
                "\",\"connection\":" + std::to_string(connection) + ",\"offset\":" + std::to_string(flip->offset) +
                ",\"was\":" + std::to_string(was) + ",\"now\":" + std::to_string(byte) + "}");
        } else if (at_offset) {
            pass = static_cast<size_t>(flip->offset - position);
        }
        if (!send_all(to, buffer, pass)) {
            shutdown(from, SHUT_RDWR);
            return;
        }
        position += pass;
        if (at_offset && (flip->kind == Flip::Kind::cut_fin || flip->kind == Flip::Kind::cut_rst)) {
            report("cut", direction, connection, flip->offset);
            cut(from, to, flip->kind == Flip::Kind::cut_rst);
            return;
        }
        if (at_offset && flip->kind == Flip::Kind::stall) {
            report("stalled", direction, connection, flip->offset);
            for (;;)
                pause(); // nothing more goes through; both sockets stay open
        }
        if (trickle)
            std::this_thread::sleep_for(std::chrono::milliseconds(flip->interval_ms));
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
        else if (strcmp(argv[i], "--cut") == 0 || strcmp(argv[i], "--stall") == 0 || strcmp(argv[i], "--trickle") == 0)
            have_flip = parse_action(argv[i], argv[i + 1], flip);
    }
    if (target_port == 0 || !have_flip) {
        fprintf(
            stderr,
            "usage: %s --target-port PORT --flip|--cut|--stall|--trickle down|up:CONNECTION:NUMBER[:MASK|fin|rst]\n",
            argv[0]);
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
