#pragma once
// Plain TCP helpers of the gateway: its listening socket and connections to service targets.
#include <cstdint>
#include <string>

namespace gwsim {

// A non-blocking listening socket on 127.0.0.1:port (0 picks a free port, read back into port).
// Returns the descriptor, or -1 with error set.
int listenOnLoopback(uint16_t &port, std::string &error);

// Connects to host:port (a name or an address) within timeoutMs. Returns a non-blocking
// descriptor with TCP_NODELAY set, or -1 with error set.
int connectToTarget(const std::string &host, int port, int timeoutMs, std::string &error);

// True for "localhost" and literal addresses in 127.0.0.0/8 or ::1.
bool isLoopbackHost(const std::string &host);

// "address:port" of a connected socket's peer.
std::string peerName(int fd);

} // namespace gwsim
