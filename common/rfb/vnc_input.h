#pragma once
// The worker's side of VNC input: every VNC worker in its message loop owns one queue, found by
// its tunnel's tid, into which the user interface's thread puts whole RFB client messages (see
// sshhandler_vnc_key and its neighbours in common/sshhandler.h). Putting wakes the worker at once
// through the queue's eventfd; the worker takes everything that waits and sends it.
#include "common/sshhandler.h"
#include "common/util/unique_fd.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

class VncInputQueue {
public:
    VncInputQueue();
    // Readable while input waits (-1 when no eventfd could be made: the worker then polls).
    int wake_fd() const { return m_wake.get(); }
    // Appends one whole message; false when the queue would pass SSHHANDLER_VNC_INPUT_LIMIT.
    bool put(const unsigned char *message, size_t length);
    // Moves what waits to the end of out and clears the wake-up.
    void take(std::string &out);
    // The picture quality the user chose (sshhandler_vnc_quality); the latest wins.
    void choose_quality(int quality);
    // The quality chosen since the last call, if any.
    std::optional<int> take_quality();

private:
    void wake();

    std::mutex m_mutex;
    std::string m_waiting;
    std::optional<int> m_quality;
    UniqueFd m_wake;
};

// Registers a queue for the tid while the object lives (the worker's message loop).
class VncInputRegistration {
public:
    explicit VncInputRegistration(uint32_t tid);
    ~VncInputRegistration();
    VncInputRegistration(const VncInputRegistration &) = delete;
    VncInputRegistration &operator=(const VncInputRegistration &) = delete;
    VncInputQueue &queue() { return *m_queue; }

private:
    uint32_t m_tid;
    std::shared_ptr<VncInputQueue> m_queue;
};
