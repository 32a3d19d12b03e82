#pragma once
// A start data record installed as the running backend's for a test's lifetime, with its log
// lines collected in memory (from every thread). Header-only: users link the backend themselves.
#include "common/sshhandler.h"

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class BackendWithLog {
public:
    explicit BackendWithLog(int loglevel = 5) {
        start.loglevel = loglevel;
        start.log_function = &BackendWithLog::collect;
        clearLog();
        sshhandler_start_data.store(&start);
    }
    ~BackendWithLog() { sshhandler_start_data.store(nullptr); }
    BackendWithLog(const BackendWithLog &) = delete;
    BackendWithLog &operator=(const BackendWithLog &) = delete;

    static std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex());
        return store();
    }
    // Number of lines that contain the needle.
    static size_t count(const std::string &needle) {
        size_t n = 0;
        for (const auto &line : lines())
            n += line.find(needle) != std::string::npos;
        return n;
    }
    static void clearLog() {
        std::lock_guard<std::mutex> lock(mutex());
        store().clear();
    }

    sshhandler_start_data_struct start;

private:
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &store() {
        static std::vector<std::string> s;
        return s;
    }
    static void collect(const char *line) {
        std::lock_guard<std::mutex> lock(mutex());
        store().emplace_back(line);
    }
};

} // namespace testsupport
