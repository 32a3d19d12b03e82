#pragma once
// Which local program listens on a TCP port of 127.0.0.1, as /proc tells it: the kernel's table of
// TCP sockets gives the listening socket's inode, and the open descriptors of the processes the
// user may look into give its owner. Another user's process (a root-owned server) stays unknown.
#include <cstdint>
#include <optional>
#include <string>

struct PortHolder {
    int pid = 0;
    std::string program; // the process's name (/proc/PID/comm)
};

// The process listening on the port on 127.0.0.1 or on every address, when it can be found.
// procRoot is the /proc to read (tests give a folder of their own).
std::optional<PortHolder> find_port_holder(uint16_t port, const std::string &procRoot = "/proc");

// The listening socket's inode from the text of a /proc/net/tcp or tcp6 table; none when no
// socket listens on the port on a loopback or wildcard address.
std::optional<unsigned long> listening_inode(const std::string &table, uint16_t port);
