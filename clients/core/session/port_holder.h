#pragma once
// Which local program listens on a TCP port of 127.0.0.1, as /proc tells it: the kernel's table of
// TCP sockets gives the listening socket's inode, and the open descriptors of the processes the
// user may look into give its owner. Of another user's process (a root-owned server) only the
// table's owner column tells.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>

struct PortHolder {
    int pid = 0;         // 0 when the process is another user's and cannot be looked into
    std::string program; // the process's name (/proc/PID/comm); empty with pid 0
    bool otherUser() const { return pid == 0; }
};

// The process listening on the port on 127.0.0.1 or on every address, when it can be found, or
// one of another user that holds it. procRoot is the /proc to read (tests give a folder of their
// own); uid is the user whose processes count as the user's own.
std::optional<PortHolder> find_port_holder(uint16_t port, const std::string &procRoot = "/proc", uid_t uid = geteuid());

// The holder in words for an alert: "nc (process 4711)", "another user's program", or "another
// program" when none was found.
std::string port_holder_text(const std::optional<PortHolder> &holder);

struct ListeningSocket {
    unsigned long inode = 0;
    uid_t uid = 0; // the socket's owner
};

// The listening socket from the text of a /proc/net/tcp or tcp6 table; none when no socket
// listens on the port on a loopback or wildcard address.
std::optional<ListeningSocket> listening_socket(const std::string &table, uint16_t port);
