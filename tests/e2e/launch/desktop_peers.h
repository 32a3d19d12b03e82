#pragma once
// Real peers of the launchers' clients: a private Xvfb display, freerdp-shadow-cli with an NLA
// user, Xvnc with a VNC password; each with its log read line by line, stopped by its destructor.
// And a look at every process's command line and environment, where no password may appear.
#include "tests/support/child_process.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace launche2e {

using namespace std::chrono_literals;

// A free X display of its own (-displayfd); number() is what DISPLAY takes after the colon.
class Xvfb {
public:
    bool start(std::string &why);
    const std::string &number() const { return m_number; }

private:
    testsupport::ChildProcess m_process;
    std::string m_number;
};

// A program whose standard output and error are one log, read line by line.
class LoggingServer {
public:
    // Starts argv (through sh only to join stderr to stdout: argv is quoted) with the environment.
    bool start(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env);
    // Reads until a line holding the needle; true when one came within the time. Every line is kept.
    bool waitFor(const std::string &needle, std::chrono::milliseconds timeout);
    bool sawLine(const std::string &needle) const;
    std::string log() const;

private:
    testsupport::ChildProcess m_process;
    std::vector<std::string> m_lines;
};

// The absolute path of a program on PATH; "" when there is none.
std::string programPath(const std::string &program);

// A port on 127.0.0.1 that was free a moment ago.
uint16_t freePort();

// A place where a process shows a text.
struct Showing {
    int pid;
    std::string where; // "cmdline" or "environ"
    std::string command;
    bool othersMayRead; // the /proc file has a group or other read bit, or another owner
};
std::ostream &operator<<(std::ostream &out, const Showing &showing);

// The processes whose command line or environment holds the text, as this user can read them.
std::vector<Showing> processesShowing(const std::string &text);

// The pids of processes whose command line holds the text and whose environment holds the
// marker (a variable only this test's processes inherit): tests run in parallel.
std::vector<int> processesRunning(const std::string &text, const std::string &environmentMarker);

// Sends SIGTERM to each, then SIGKILL to those still there after a while.
void stopProcesses(const std::vector<int> &pids);

} // namespace launche2e
