#include "tests/support/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testsupport {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(ChildProcess &&other) noexcept {
    *this = std::move(other);
}

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept {
    if (this != &other) {
        stop();
        m_pid = other.m_pid;
        m_stdin = other.m_stdin;
        m_stdout = other.m_stdout;
        m_reaped = other.m_reaped;
        m_status = other.m_status;
        m_pending = std::move(other.m_pending);
        other.m_pid = -1;
        other.m_stdin = other.m_stdout = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::start(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                         const std::string &stderrFile) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    std::vector<std::string> envStrings;
    for (char **e = environ; *e; ++e) {
        std::string s(*e);
        auto eq = s.find('=');
        if (eq != std::string::npos && env.count(s.substr(0, eq)))
            continue;
        envStrings.push_back(s);
    }
    for (auto &[k, v] : env)
        envStrings.push_back(k + "=" + v);
    std::vector<char *> envp, args;
    for (auto &s : envStrings)
        envp.push_back(const_cast<char *>(s.c_str()));
    envp.push_back(nullptr);
    for (auto &s : argv)
        args.push_back(const_cast<char *>(s.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (!stderrFile.empty())
        posix_spawn_file_actions_addopen(&fa, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return false;
    }
    m_pid = pid;
    m_stdin = in[1];
    m_stdout = out[0];
    m_reaped = false;
    m_pending.clear();
    return true;
}

bool ChildProcess::readLine(std::string &line, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto nl = m_pending.find('\n');
        if (nl != std::string::npos) {
            line = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            return true;
        }
        if (m_stdout < 0)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{m_stdout, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(m_stdout, buf, sizeof buf);
        if (n <= 0) {
            close(m_stdout);
            m_stdout = -1;
            continue;
        }
        m_pending.append(buf, static_cast<size_t>(n));
    }
}

std::string ChildProcess::waitForLine(const std::string &needle, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::string line;
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!readLine(line, left))
            return "";
        if (line.find(needle) != std::string::npos)
            return line;
    }
    return "";
}

bool ChildProcess::writeStdin(const std::string &data) {
    if (m_stdin < 0)
        return false;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(m_stdin, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::closeStdin() {
    if (m_stdin >= 0) {
        close(m_stdin);
        m_stdin = -1;
    }
}

bool ChildProcess::signal(int sig) {
    return running() && kill(m_pid, sig) == 0;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (m_pid <= 0)
        return -1;
    if (m_reaped)
        return m_status;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(m_pid, &st, WNOHANG);
        if (r == m_pid) {
            m_reaped = true;
            m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return m_status;
        }
        if (r < 0)
            return -1;
        if (Clock::now() >= deadline)
            return -1;
        usleep(5000);
    }
}

void ChildProcess::stop() {
    if (running()) {
        kill(m_pid, SIGTERM);
        if (wait(std::chrono::milliseconds(3000)) < 0) {
            kill(m_pid, SIGKILL);
            wait(std::chrono::milliseconds(3000));
        }
    }
    closeStdin();
    if (m_stdout >= 0) {
        close(m_stdout);
        m_stdout = -1;
    }
}

} // namespace testsupport
