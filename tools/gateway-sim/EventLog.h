#pragma once
// JSON event lines on a descriptor (normally stdout), one line per event, in the order emitted.
// A writer thread does the writing, so a reader that falls behind never stalls a session; past
// kMaxQueuedBytes further events are dropped and counted instead.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace gwsim {

using Json = nlohmann::ordered_json;

class EventLog {
public:
    static constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024;

    explicit EventLog(int fd);
    ~EventLog(); // writes what is queued, then stops
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;

    // Thread-safe. Text that is not UTF-8 is written with replacement characters.
    void emit(const Json &event);

private:
    void run();

    int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_queue;
    size_t m_queuedBytes = 0;
    size_t m_dropped = 0;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace gwsim
