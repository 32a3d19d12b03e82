/*
 * Runs the display and server programs a launch test needs, and inspects and stops processes
 * through /proc and signals. Server output is pulled only while waitFor runs: it moves lines from
 * the child into m_lines, which sawLine and log then search without reading more. The process
 * searches take a fresh list of pids and match raw text in the /proc files, and the pids found can
 * be handed to stopProcesses.
 */
#include "tests/e2e/launch/desktop_peers.h"

#include "clients/core/launch/client_choice.h"
#include "tests/support/tcp.h"

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace launche2e {

namespace {

// Wraps the text in single quotes, where sh expands nothing. A quote inside closes the string,
// adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string &text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A file that can't be opened, such as that of a process that has ended or belongs to another
// user, reads as "", so the searches below pass over it.
std::string readProcFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Names such as "self" or "meminfo" give 0 from atoi and are dropped; only numeric entries are
// processes.
std::vector<int> allPids() {
    std::vector<int> pids;
    if (DIR *proc = ::opendir("/proc")) {
        while (dirent *entry = ::readdir(proc))
            if (int pid = std::atoi(entry->d_name); pid > 0)
                pids.push_back(pid);
        ::closedir(proc);
    }
    return pids;
}

} // namespace

bool Xvfb::start(std::string &why) {
    if (!m_process.start({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"})) {
        why = "Xvfb did not start";
        return false;
    }
    // Xvfb picks a free display itself and writes its number to descriptor 1 once it accepts
    // clients, so this line also marks it as ready.
    if (!m_process.readLine(m_number, 30s) || m_number.empty()) {
        why = "Xvfb reported no display";
        return false;
    }
    return true;
}

bool LoggingServer::start(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env) {
    std::string command = "exec";
    for (const std::string &arg : argv)
        command += " " + shellQuoted(arg);
    // With exec the shell turns into the program, so m_process holds the program itself and not a
    // shell around it.
    return m_process.start({"sh", "-c", command + " 2>&1"}, env);
}

bool LoggingServer::waitFor(const std::string &needle, std::chrono::milliseconds timeout) {
    if (sawLine(needle))
        return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Waiting in slices of at most 200 ms lets an ended program be noticed long before the
        // deadline.
        if (!m_process.readLine(line, std::min<std::chrono::milliseconds>(left, 200ms))) {
            if (!m_process.running())
                return false;
            continue;
        }
        m_lines.push_back(line);
        if (line.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

bool LoggingServer::sawLine(const std::string &needle) const {
    for (const std::string &line : m_lines)
        if (line.find(needle) != std::string::npos)
            return true;
    return false;
}

std::string LoggingServer::log() const {
    std::string all;
    for (const std::string &line : m_lines)
        all += line + "\n";
    return all;
}

std::string programPath(const std::string &program) {
    return findExecutable(program);
}

uint16_t freePort() {
    uint16_t port = 0;
    // Port 0 lets the system choose. The probe closes on return, so another process may take the
    // port before the caller binds it.
    testsupport::Fd probe = testsupport::listenLoopback(port);
    return probe ? port : 0;
}

std::ostream &operator<<(std::ostream &out, const Showing &showing) {
    return out << showing.pid << " " << showing.command << " " << showing.where
               << (showing.othersMayRead ? " (readable by others)" : " (owner only)");
}

std::vector<Showing> processesShowing(const std::string &text) {
    std::vector<Showing> found;
    for (int pid : allPids()) {
        const std::string base = "/proc/" + std::to_string(pid);
        for (const char *what : {"cmdline", "environ"}) {
            const std::string path = base + "/" + what;
            if (readProcFile(path).find(text) == std::string::npos)
                continue;
            struct stat st {};
            // 044 is the read bit for group and others: mode 0444 counts as readable, 0400
            // doesn't. A failed stat counts as readable, the stricter answer for a leak check.
            const bool others = ::stat(path.c_str(), &st) != 0 || (st.st_mode & 044) != 0 || st.st_uid != ::getuid();
            std::string command = readProcFile(base + "/comm");
            if (!command.empty() && command.back() == '\n')
                command.pop_back();
            found.push_back({pid, what, command, others});
        }
    }
    return found;
}

// Entries in environ end with a NUL byte, so a marker that includes it matches a whole value and
// not just the start of a longer one.
std::vector<int> processesRunning(const std::string &text, const std::string &environmentMarker) {
    std::vector<int> pids;
    for (int pid : allPids()) {
        const std::string base = "/proc/" + std::to_string(pid);
        if (readProcFile(base + "/cmdline").find(text) != std::string::npos &&
            readProcFile(base + "/environ").find(environmentMarker) != std::string::npos)
            pids.push_back(pid);
    }
    return pids;
}

void stopProcesses(const std::vector<int> &pids) {
    for (int pid : pids)
        ::kill(pid, SIGTERM);
    // 50 rounds of 100 ms give about 5 seconds to exit; signal 0 delivers nothing and only asks
    // whether the pid still exists.
    for (int waited = 0; waited < 50; ++waited) {
        bool any = false;
        for (int pid : pids)
            any = any || ::kill(pid, 0) == 0;
        if (!any)
            return;
        std::this_thread::sleep_for(100ms);
    }
    for (int pid : pids)
        ::kill(pid, SIGKILL);
}

} // namespace launche2e
