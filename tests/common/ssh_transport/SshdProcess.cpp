/*
 * Runs a private sshd for a test and counts its key exchanges from its log. start() makes new
 * keys, puts together the configuration and tries up to five ports, rewriting the configuration
 * file for each and handing over to startOnce(), which launches the daemon and waits for its pid
 * file. The two paths that start() sets tie the steps together: startOnce() gives them to sshd,
 * and keyExchanges() reads the log again later.
 */
#include "tests/common/ssh_transport/SshdProcess.h"

#include "tests/support/tcp.h"

#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace transporttest {

namespace {

using namespace std::chrono_literals;

bool makeKey(const std::string &path, std::string &error) {
    // ssh-keygen would ask before it overwrites a key.
    unlink(path.c_str());
    unlink((path + ".pub").c_str());
    testsupport::ChildProcess keygen;
    // Any result of wait() other than 0 within the 60 s counts as a failure.
    if (!keygen.start({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "transport-test", "-f", path}) ||
        keygen.wait(60s) != 0) {
        error = "ssh-keygen failed for " + path;
        return false;
    }
    return true;
}

std::string readAll(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A port that was free a moment ago: sshd cannot be told to pick one itself.
uint16_t freePort() {
    uint16_t port = 0;
    testsupport::Fd probe = testsupport::listenLoopback(port);
    // 0 tells the caller that no listening socket could be opened.
    return probe ? port : 0;
}

} // namespace

bool SshdProcess::start(const gwtest::TempDir &dir, const std::string &ciphers, uint64_t rekeyBytes) {
    const passwd *me = getpwuid(geteuid());
    if (!me) {
        error = "no passwd entry for this user";
        return false;
    }
    user = me->pw_name;
    privateKey = dir.file("client_key");
    publicKey = privateKey + ".pub";
    if (!makeKey(dir.file("host_key"), error) || !makeKey(privateKey, error))
        return false;
    // sshd run by root insists on its privilege separation folder, which only its service makes.
    if (geteuid() == 0)
        mkdir("/run/sshd", 0755);
    m_log = dir.file("sshd.log");
    m_config = dir.file("sshd_config");
    // Everything but the port, which start() appends anew for each attempt. AuthorizedKeysFile
    // names the client's public key file itself, so that one key logs in. keyExchanges() depends
    // on LogLevel DEBUG1, because the line it counts is a debug message.
    std::string settings = "ListenAddress 127.0.0.1\n"
                           "HostKey " +
                           dir.file("host_key") + "\nAuthorizedKeysFile " + publicKey + "\nPidFile " +
                           dir.file("sshd.pid") + "\nCiphers " + ciphers +
                           "\nMACs hmac-sha2-256\n"
                           "StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                           "AllowTcpForwarding local\nLogLevel DEBUG1\n";
    if (rekeyBytes)
        settings += "RekeyLimit " + std::to_string(rekeyBytes) + "\n";
    // Another program may take the port between the probe and sshd's bind: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        gwtest::writeFile(m_config, settings + "Port " + std::to_string(port) + "\n");
        if (startOnce(dir))
            return true;
    }
    return false;
}

bool SshdProcess::startOnce(const gwtest::TempDir &dir) {
    // A pid file left by an earlier attempt would make the loop below report success at once.
    unlink(dir.file("sshd.pid").c_str());
    m_process = testsupport::ChildProcess();
    if (!m_process.start({kSshdPath, "-D", "-e", "-f", m_config}, {}, m_log)) {
        error = "cannot start sshd";
        return false;
    }
    // sshd writes its pid file once it listens.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (access(dir.file("sshd.pid").c_str(), F_OK) == 0)
            return true;
        // This wait is also the 20 ms pause between two looks at the pid file. A result of 0 or
        // more means that sshd has ended, for instance because the port was taken, and start()
        // goes on to the next one.
        if (m_process.wait(20ms) >= 0) {
            error = "sshd ended: " + readAll(m_log);
            return false;
        }
    }
    error = "sshd did not listen within 30 s: " + readAll(m_log);
    return false;
}

int SshdProcess::keyExchanges() const {
    std::istringstream log(readAll(m_log));
    int count = 0;
    // The comparison adds 1 for a matching line and 0 for others: a single connection with eight
    // renewals gives 9.
    for (std::string line; std::getline(log, line);)
        count += line.find("SSH2_MSG_NEWKEYS received") != std::string::npos;
    return count;
}

} // namespace transporttest
