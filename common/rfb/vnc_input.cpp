#include "common/rfb/vnc_input.h"

#include <map>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace {

std::mutex registry_mutex;
std::map<uint32_t, std::shared_ptr<VncInputQueue>> registry;

std::shared_ptr<VncInputQueue> queue_of(uint32_t tid) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto found = registry.find(tid);
    return found == registry.end() ? nullptr : found->second;
}

void put16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void put32(unsigned char *p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

int post(uint32_t tid, const unsigned char *message, size_t length) {
    std::shared_ptr<VncInputQueue> queue = queue_of(tid);
    return queue && queue->put(message, length) ? 0 : -1;
}

} // namespace

VncInputQueue::VncInputQueue() : m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool VncInputQueue::put(const unsigned char *message, size_t length) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_waiting.size() + length > SSHHANDLER_VNC_INPUT_LIMIT)
            return false;
        m_waiting.append(reinterpret_cast<const char *>(message), length);
    }
    wake();
    return true;
}

void VncInputQueue::wake() {
    if (m_wake) {
        uint64_t one = 1;
        ssize_t ignored = write(m_wake.get(), &one, sizeof one);
        (void)ignored;
    }
}

void VncInputQueue::choose_quality(int quality) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quality = quality;
    }
    wake();
}

std::optional<int> VncInputQueue::take_quality() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_quality, std::nullopt);
}

void VncInputQueue::take(std::string &out) {
    if (m_wake) {
        uint64_t count = 0;
        ssize_t ignored = read(m_wake.get(), &count, sizeof count);
        (void)ignored;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    out += m_waiting;
    m_waiting.clear();
}

VncInputRegistration::VncInputRegistration(uint32_t tid) : m_tid(tid), m_queue(std::make_shared<VncInputQueue>()) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry[tid] = m_queue;
}

VncInputRegistration::~VncInputRegistration() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto found = registry.find(m_tid);
    if (found != registry.end() && found->second == m_queue)
        registry.erase(found);
}

int sshhandler_vnc_key(uint32_t tid, uint32_t keysym, int down) {
    unsigned char message[8] = {4, static_cast<unsigned char>(down ? 1 : 0), 0, 0};
    put32(message + 4, keysym);
    return post(tid, message, sizeof message);
}

int sshhandler_vnc_pointer(uint32_t tid, uint8_t buttons, uint16_t x, uint16_t y) {
    unsigned char message[6] = {5, buttons};
    put16(message + 2, x);
    put16(message + 4, y);
    return post(tid, message, sizeof message);
}

int sshhandler_vnc_cut_text(uint32_t tid, const char *latin1, size_t length) {
    if (length > SSHHANDLER_VNC_MAX_CUT_TEXT)
        return -1;
    std::string message(8, '\0');
    message[0] = 6;
    put32(reinterpret_cast<unsigned char *>(message.data()) + 4, static_cast<uint32_t>(length));
    message.append(latin1, length);
    return post(tid, reinterpret_cast<const unsigned char *>(message.data()), message.size());
}

int sshhandler_vnc_quality(uint32_t tid, int quality) {
    if (quality < SSHHANDLER_VNC_QUALITY_AUTOMATIC || quality > 9)
        return -1;
    std::shared_ptr<VncInputQueue> queue = queue_of(tid);
    if (!queue)
        return -1;
    queue->choose_quality(quality);
    return 0;
}
