#pragma once
// Test helpers around a running gateway-sim and OpenSSH's ssh as its independent client.
#include "tests/support/child_process.h"
#include "tests/support/tcp.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace gwtest {

using namespace std::chrono_literals;

// A private directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void writeFile(const std::string &path, const std::string &content, int mode = 0644);

class GatewayProcess {
public:
    // Writes the services into dir and starts `gateway-sim serve --port 0` with the extra
    // arguments; waits for the listening event. False (with the reason in error) on failure.
    bool start(const TempDir &dir, const std::string &servicesJson, const std::vector<std::string> &extra = {});

    // Reads events until one contains every needle; returns it, or "" on timeout.
    std::string waitEvent(const std::vector<std::string> &needles, std::chrono::milliseconds timeout = 20s);

    uint16_t port = 0;
    std::string md5, sha256, secondMd5, error;
    testsupport::ChildProcess process;
};

// Services JSON with one entry per (name, target port) on 127.0.0.1.
std::string servicesFor(const std::vector<std::pair<std::string, uint16_t>> &services);

// The OpenSSH client: arguments and environment for a non-interactive keyboard-interactive login.
// The askpass program answers with the content of `answerFile` when given, otherwise with the
// demo token's response to the flicker code in the prompt (computed by `gateway-sim token`).
struct SshClient {
    SshClient(const TempDir &dir, uint16_t port, std::string user = "alice");

    std::vector<std::string> args(const std::vector<std::string> &extra) const;
    std::map<std::string, std::string> env(const std::string &answerFile = "") const;

    // Starts `ssh -T` for the management conversation.
    bool startShell(testsupport::ChildProcess &ssh, const std::string &answerFile = "",
                    const std::vector<std::string> &extra = {}) const;
    // Starts `ssh -N -L socket:127.0.0.1:targetPort` and waits until the socket accepts.
    bool startForward(testsupport::ChildProcess &ssh, const std::string &socketPath, uint16_t targetPort,
                      const std::string &answerFile = "", const std::vector<std::string> &extra = {}) const;

    const TempDir &dir;
    uint16_t port;
    std::string user;
    std::string askpass;
};

// A connection to a Unix socket, retried until it exists or the timeout ends.
testsupport::Fd connectUnix(const std::string &path, std::chrono::milliseconds timeout = 20s);

// Reads lines from ssh's stdout until the one that starts with prefix (without its CR).
std::string readLineStartingWith(testsupport::ChildProcess &ssh, const std::string &prefix,
                                 std::chrono::milliseconds timeout = 20s);

// Runs the client's side of the greeting and the service list; returns the lines after
// WELCOME up to and including END, or an empty list on failure.
std::vector<std::string> greetAndListServices(testsupport::ChildProcess &ssh);

} // namespace gwtest
