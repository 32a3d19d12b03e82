#include "tests/tools/gateway_sim/GatewayProcess.h"

#include "tests/support/paths.h"

#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace gwtest {

TempDir::TempDir() : m_path(testsupport::makeTempDir("gwsim")) {}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void writeFile(const std::string &path, const std::string &content, int mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path);
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    if (!ok)
        throw std::runtime_error("cannot write " + path);
}

bool GatewayProcess::start(const TempDir &dir, const std::string &servicesJson, const std::vector<std::string> &extra) {
    writeFile(dir.file("services.json"), servicesJson);
    std::vector<std::string> argv = {
        testsupport::builtProgram("gateway-sim"), "serve", "--port", "0", "--services", dir.file("services.json")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!process.start(argv)) {
        error = "cannot start gateway-sim";
        return false;
    }
    std::string line;
    if (!process.readLine(line, 30s)) {
        error = "no listening event";
        return false;
    }
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || event.value("event", "") != "listening") {
        error = "unexpected first line: " + line;
        return false;
    }
    port = event.value("port", 0);
    md5 = event.value("md5", "");
    sha256 = event.value("sha256", "");
    secondMd5 = event.value("second_md5", "");
    return port != 0;
}

std::string GatewayProcess::waitEvent(const std::vector<std::string> &needles, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!process.readLine(line, left))
            return "";
        bool all = true;
        for (const auto &n : needles)
            all = all && line.find(n) != std::string::npos;
        if (all)
            return line;
    }
    return "";
}

std::string servicesFor(const std::vector<std::pair<std::string, uint16_t>> &services) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto &[name, port] : services)
        list.push_back(
            {{"name", name}, {"type", "http"}, {"remote_ip", "127.0.0.1"}, {"remote_port", std::to_string(port)}});
    return list.dump();
}

SshClient::SshClient(const TempDir &dir, uint16_t port, std::string user)
    : dir(dir), port(port), user(std::move(user)), askpass(dir.file("askpass")) {
    // OpenSSH shows the prompt as "(user@host) <label>:<code>\r\nKormila Response:".
    writeFile(askpass,
              "#!/bin/sh\n"
              "if [ -n \"$GWSIM_ANSWER\" ]; then cat \"$GWSIM_ANSWER\"; exit 0; fi\n"
              "code=$(printf '%s\\n' \"$1\" | tr -d '\\r' | sed -n 's/^[^:]*:\\([0-9A-Fa-f]*\\)$/\\1/p' | head -n 1)\n"
              "exec \"" +
                  testsupport::builtProgram("gateway-sim") + "\" token \"$code\"\n",
              0755);
}

std::vector<std::string> SshClient::args(const std::vector<std::string> &extra) const {
    std::vector<std::string> a = {"ssh",
                                  "-F",
                                  "/dev/null",
                                  "-p",
                                  std::to_string(port),
                                  "-c",
                                  "aes256-cbc",
                                  "-o",
                                  "StrictHostKeyChecking=no",
                                  "-o",
                                  "UserKnownHostsFile=/dev/null",
                                  "-o",
                                  "GlobalKnownHostsFile=/dev/null",
                                  "-o",
                                  "PreferredAuthentications=keyboard-interactive",
                                  "-o",
                                  "NumberOfPasswordPrompts=1",
                                  "-o",
                                  "ConnectTimeout=20",
                                  "-o",
                                  "LogLevel=ERROR",
                                  "-l",
                                  user};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back("127.0.0.1");
    return a;
}

std::map<std::string, std::string> SshClient::env(const std::string &answerFile) const {
    std::map<std::string, std::string> e = {
        {"SSH_ASKPASS", askpass}, {"SSH_ASKPASS_REQUIRE", "force"}, {"GWSIM_ANSWER", answerFile}, {"HOME", dir.path()}};
    return e;
}

bool SshClient::startShell(testsupport::ChildProcess &ssh, const std::string &answerFile,
                           const std::vector<std::string> &extra) const {
    std::vector<std::string> e = {"-T"};
    e.insert(e.end(), extra.begin(), extra.end());
    return ssh.start(args(e), env(answerFile));
}

bool SshClient::startForward(testsupport::ChildProcess &ssh, const std::string &socketPath, uint16_t targetPort,
                             const std::string &answerFile, const std::vector<std::string> &extra) const {
    std::vector<std::string> e = {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                                  socketPath + ":127.0.0.1:" + std::to_string(targetPort)};
    e.insert(e.end(), extra.begin(), extra.end());
    if (!ssh.start(args(e), env(answerFile)))
        return false;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && ssh.running()) {
        if (access(socketPath.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

testsupport::Fd connectUnix(const std::string &path, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return {};
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    do {
        testsupport::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return fd;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return {};
}

std::string readLineStartingWith(testsupport::ChildProcess &ssh, const std::string &prefix,
                                 std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!ssh.readLine(line, left))
            return "";
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind(prefix, 0) == 0)
            return line;
    }
    return "";
}

std::vector<std::string> greetAndListServices(testsupport::ChildProcess &ssh) {
    if (readLineStartingWith(ssh, "HELLO;").empty() || !ssh.writeStdin("HELLO;1000;0401;1000\n") ||
        readLineStartingWith(ssh, "WELCOME;").empty() || !ssh.writeStdin("TUNNELS\n"))
        return {};
    std::vector<std::string> lines;
    std::string line;
    while (ssh.readLine(line, 20s)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        if (line == "END")
            return lines;
    }
    return {};
}

} // namespace gwtest
