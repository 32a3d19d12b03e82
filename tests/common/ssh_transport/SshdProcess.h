#pragma once
// OpenSSH's sshd as a second SSH-2 server, independent of gateway-sim: run as the test's own user
// on a free loopback port, with a host key of its own and one client key, public-key login only.
#include "tests/support/child_process.h"
#include "tests/tools/gateway_sim/GatewayProcess.h"

#include <cstdint>
#include <string>

namespace transporttest {

inline constexpr const char *kSshdPath = "/usr/sbin/sshd";

class SshdProcess {
public:
    // Makes the keys and the configuration in dir and starts sshd offering these ciphers (an
    // OpenSSH cipher list) and renewing the keys after rekeyBytes (0: sshd's default); returns once
    // it listens. False, with the reason in error, when it cannot start.
    bool start(const gwtest::TempDir &dir, const std::string &ciphers, uint64_t rekeyBytes);

    // Key exchanges completed so far over all connections, the first one of each included.
    int keyExchanges() const;

    uint16_t port = 0;
    std::string user, publicKey, privateKey, error;

private:
    bool startOnce(const gwtest::TempDir &dir);

    std::string m_config, m_log;
    testsupport::ChildProcess m_process;
};

} // namespace transporttest
