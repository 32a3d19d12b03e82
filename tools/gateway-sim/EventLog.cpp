/*
 * Turns events into lines of JSON and has one thread write them to a descriptor. emit() only
 * serialises and queues under the mutex, while run() collects queued lines into a batch and
 * releases the mutex for the write, so a slow reader does not hold up emit(). The destructor sets
 * the stop flag and joins; run() obeys the flag only once the queue is empty.
 */
#include "tools/gateway-sim/EventLog.h"

#include <cerrno>
#include <unistd.h>

namespace gwsim {

EventLog::EventLog(int fd) : m_fd(fd), m_thread([this] { run(); }) {}

EventLog::~EventLog() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void EventLog::emit(const Json &event) {
    std::string line = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line += '\n';
    {
        std::lock_guard lock(m_mutex);
        if (m_queuedBytes + line.size() > kMaxQueuedBytes) {
            ++m_dropped;
            return;
        }
        m_queuedBytes += line.size();
        m_queue.push_back(std::move(line));
    }
    m_wake.notify_one();
}

void EventLog::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty() && m_stop)
            return;
        std::string batch;
        // The limit is tested before each line is added, so the last line may take a batch past
        // 65536 bytes.
        while (!m_queue.empty() && batch.size() < 65536) {
            m_queuedBytes -= m_queue.front().size();
            batch += m_queue.front();
            m_queue.pop_front();
        }
        // Waits for an empty queue, so the count follows the lines that were kept.
        if (m_dropped > 0 && m_queue.empty()) {
            batch += "{\"event\":\"events_dropped\",\"count\":" + std::to_string(m_dropped) + "}\n";
            m_dropped = 0;
        }
        lock.unlock();
        size_t done = 0;
        while (done < batch.size()) {
            ssize_t n = write(m_fd, batch.data() + done, batch.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // nobody reads any more: the events are lost, the gateway goes on
            done += static_cast<size_t>(n);
        }
        lock.lock();
    }
}

} // namespace gwsim
