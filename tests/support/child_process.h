#pragma once
#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// A program started with an argument list (no shell), its stdin and stdout on pipes and its
// stderr passed through. The destructor kills it (SIGTERM, then SIGKILL) and reaps it, so a
// failing test never leaves a process behind.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ChildProcess(ChildProcess &&other) noexcept;
    ChildProcess &operator=(ChildProcess &&other) noexcept;
    ~ChildProcess();

    // Starts argv[0] (a path, or a name searched on PATH) with extra environment variables; with a
    // stderrFile, its stderr goes into that file instead. False when it could not be started.
    bool start(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {},
               const std::string &stderrFile = {});

    // Reads one line of stdout (without its line feed). False on timeout or end of output.
    bool readLine(std::string &line, std::chrono::milliseconds timeout);

    // Reads lines until one contains the needle; returns that line, or "" on timeout.
    std::string waitForLine(const std::string &needle, std::chrono::milliseconds timeout);

    bool writeStdin(const std::string &data);
    void closeStdin();

    // Sends a signal; false when the process is gone.
    bool signal(int sig);

    // Waits for the exit; returns the exit status, 128+signal when killed, -1 on timeout.
    int wait(std::chrono::milliseconds timeout);

    pid_t pid() const { return m_pid; }
    bool running() const { return m_pid > 0 && !m_reaped; }

private:
    void stop();

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    bool m_reaped = false;
    int m_status = -1;
    std::string m_pending;
};

} // namespace testsupport
