#pragma once
// The client's own connection steps, one at a time, without a login: resolve, TCP connect, proxy
// CONNECT, SSH banner and key exchange with the client's method preferences, then the host key.
// Each step reports "ok" with what it saw, or the client's own error text.
#include "common/ssh/host_key.h"
#include "common/sshhandler.h"
#include "common/util/unique_fd.h"

#include <functional>
#include <optional>
#include <string>

namespace resconf_tool {

struct ProbeProxy {
    std::string host, port;
    std::optional<std::string> user, password; // as the client would send them
};

struct ProbeSettings {
    std::optional<std::string> host, port; // the gateway (none as in a file without them)
    std::optional<ProbeProxy> proxy;
    std::optional<std::string> pin; // the file's hash
    int timeoutSeconds = 10;        // each wait of each step
};

struct ProbeStep {
    std::string name; // "resolve gw.example.com"
    bool ok = false;
    std::string detail; // ok: what it saw; failed: the client's error text
};

// One probe at a time per process: it stands in for the backend's start data while it lives.
class GatewayProbe {
public:
    explicit GatewayProbe(ProbeSettings settings);
    ~GatewayProbe();
    GatewayProbe(const GatewayProbe &) = delete;
    GatewayProbe &operator=(const GatewayProbe &) = delete;

    // Runs the steps up to the key exchange, reporting each as it ends (on a thread of the
    // probe's); stops at the first failure, or when they take longer than overallLimitSeconds()
    // in all. True when all passed; then key() describes the gateway's host key.
    bool connect(const std::function<void(const ProbeStep &)> &report);
    int overallLimitSeconds() const { return 3 * m_settings.timeoutSeconds; }
    const sshhandler_hostkey_info &key() const { return m_key; }
    // The client's host key check against the pin (after a successful connect).
    ProbeStep checkPin();

private:
    bool runSteps(const std::function<void(const ProbeStep &)> &report);
    std::string lastError() const;

    ProbeSettings m_settings;
    sshhandler_start_data_struct m_start;
    UniqueFd m_fd;
    LIBSSH2_SESSION *m_session = nullptr;
    sshhandler_hostkey_info m_key;
};

} // namespace resconf_tool
