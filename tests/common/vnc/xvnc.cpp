#include "tests/common/vnc/xvnc.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/paths.h"
#include "tests/support/tcp.h"

extern char **environ;

namespace vnctest {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);

// vncpasswd -f turns the password on its stdin into the obfuscated file format on its stdout,
// which goes straight into the file (created 0600).
bool writePasswordFile(const std::string &password, const std::string &path, std::string &why) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        why = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    char *argv[] = {const_cast<char *>("vncpasswd"), const_cast<char *>("-f"), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "vncpasswd", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    const std::string input = password + "\n";
    // One write below PIPE_BUF bytes is never split.
    bool sent = spawned == 0 && write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(in[1]);
    int status = -1;
    if (spawned == 0)
        waitpid(pid, &status, 0);
    if (!sent || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::filesystem::file_size(path) != 8) {
        why = "vncpasswd -f failed";
        return false;
    }
    return true;
}

// A port nobody listens on right now (the kernel's pick for port 0).
uint16_t freePort() {
    uint16_t port = 0;
    testsupport::Fd probe = testsupport::listenLoopback(port);
    return probe ? port : 0;
}

bool greets(uint16_t port) {
    testsupport::Fd fd = testsupport::connectLoopback(port, 200);
    char greeting[12];
    return fd && testsupport::recvExact(fd.get(), greeting, sizeof greeting, 2000) &&
           std::string(greeting, 4) == "RFB ";
}

} // namespace

Xvnc::~Xvnc() {
    m_process.signal(SIGTERM);
    m_process.wait(std::chrono::seconds(10));
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

bool Xvnc::available() {
    return testsupport::onPath("Xvnc") && testsupport::onPath("vncpasswd");
}

bool Xvnc::start(const std::string &password, uint16_t width, uint16_t height, std::string &why) {
    m_dir = testsupport::makeTempDir("pelmora-xvnc");
    const std::string passwordFile = m_dir + "/passwd";
    if (!password.empty() && !writePasswordFile(password, passwordFile, why))
        return false;
    // Another program may take the probed port before Xvnc binds it: then try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freePort();
        const std::string geometry = std::to_string(width) + "x" + std::to_string(height);
        std::vector<std::string> argv{"Xvnc",
                                      "-displayfd",
                                      "1",
                                      "-rfbport",
                                      std::to_string(m_port),
                                      "-interface",
                                      "127.0.0.1",
                                      "-geometry",
                                      geometry,
                                      "-depth",
                                      "24",
                                      "-nolisten",
                                      "tcp",
                                      "-Log",
                                      "*:stderr:0",
                                      "-SecurityTypes"};
        if (password.empty())
            argv.insert(argv.end(), {"None"});
        else
            argv.insert(argv.end(), {"VncAuth", "-PasswordFile", passwordFile});
        if (!m_process.start(argv)) {
            why = "Xvnc did not start";
            return false;
        }
        std::string display;
        if (m_process.readLine(display, kStartTimeout)) {
            auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
            while (m_process.running() && std::chrono::steady_clock::now() < deadline) {
                if (greets(m_port)) {
                    m_display = ":" + display;
                    return true;
                }
                usleep(50000);
            }
        }
        m_process.signal(SIGTERM);
        m_process.wait(std::chrono::seconds(10));
    }
    why = "Xvnc did not listen on a free port";
    return false;
}

bool Xvnc::startProgram(const std::vector<std::string> &argv, testsupport::ChildProcess &program, std::string &why) {
    if (!testsupport::onPath(argv.front()) || !program.start(argv, {{"DISPLAY", m_display}})) {
        why = argv.front() + " could not be started on " + m_display;
        return false;
    }
    return true;
}

} // namespace vnctest
