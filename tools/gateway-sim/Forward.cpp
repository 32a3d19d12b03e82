/*
 * Relays bytes both ways between an SSH channel and a socket without blocking on either. Client
 * data goes straight to the socket in onData(); what the socket cannot take stays with libssh
 * until POLLOUT leads to drainToTarget(). In the other direction readFromTarget() reads no more
 * than the channel window allows, and service() flushes any rest. Each direction ends on its own,
 * and checkDone() finishes the forward once both have ended.
 */
#include "tools/gateway-sim/Forward.h"

#include "tools/gateway-sim/Session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gwsim {

Forward::Forward(Session &session, ssh_channel channel, int targetFd, std::string target)
    : ChannelHandler(session, channel), m_fd(targetFd), m_target(std::move(target)) {}

Forward::~Forward() {
    // The socket belongs to this object. The base destructor runs afterwards and closes the
    // channel.
    close(m_fd);
    m_session.emit({{"event", "forward_closed"},
                    {"target", m_target},
                    {"bytes_to_target", m_bytesToTarget},
                    {"bytes_to_client", m_bytesToClient},
                    {"reason", m_closeReason}});
}

short Forward::pollEvents() const {
    if (finished())
        return 0;
    short events = 0;
    // Asked for only while the socket is full; an idle socket is nearly always writable and would
    // wake the loop on every pass.
    if (m_targetFull && !m_targetWriteShut)
        events |= POLLOUT;
    // While the client cannot take more, data is left in the socket, so the target is slowed down
    // instead of memory filling up here.
    if (!m_targetEof && !remoteClosed() && m_toClientPos == m_toClient.size() && ssh_channel_window_size(m_channel) > 0)
        events |= POLLIN;
    return events;
}

void Forward::onPoll(short revents) {
    if (revents & POLLOUT)
        drainToTarget();
    // poll() reports POLLHUP and POLLERR without being asked, and drainToTarget() may just have
    // finished the forward, so the state is checked again.
    if ((revents & (POLLIN | POLLHUP | POLLERR)) && !finished() && !m_targetEof && !remoteClosed())
        readFromTarget();
}

void Forward::service() {
    if (finished())
        return;
    flushToClient();
    checkDone();
}

// A full socket is no failure: the result is true, with sent below len and m_targetFull set. False
// means the connection is broken.
bool Forward::sendToTarget(const char *data, size_t len, size_t &sent) {
    sent = 0;
    while (sent < len) {
        ssize_t n = send(m_fd, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_targetFull = true;
            return true;
        }
        return false;
    }
    return true;
}

uint32_t Forward::onData(const char *data, uint32_t len) {
    if (finished() || m_targetWriteShut)
        return len; // nowhere to deliver it any more
    if (m_targetFull || m_toTargetPos < m_toTarget.size()) {
        m_heldByLibssh = len; // the whole buffer: earlier leftovers come first
        return 0;
    }
    size_t sent = 0;
    if (!sendToTarget(data, len, sent)) {
        fail("target write failed");
        return len;
    }
    m_bytesToTarget += sent;
    // If the socket takes 600 of 1000 bytes, 400 are noted as held and 600 are reported as taken.
    m_heldByLibssh = len - static_cast<uint32_t>(sent);
    return static_cast<uint32_t>(sent);
}

// Alternates between emptying m_toTarget and refilling it from libssh, until nothing is held or
// the socket is full again. Bytes read out of libssh cannot be put back, so an unsent rest stays
// in m_toTarget and goes first next time.
void Forward::drainToTarget() {
    m_targetFull = false;
    for (;;) {
        if (m_toTargetPos < m_toTarget.size()) {
            size_t sent = 0;
            if (!sendToTarget(m_toTarget.data() + m_toTargetPos, m_toTarget.size() - m_toTargetPos, sent)) {
                fail("target write failed");
                return;
            }
            m_toTargetPos += sent;
            m_bytesToTarget += sent;
            if (m_targetFull)
                return;
        }
        m_toTarget.clear();
        m_toTargetPos = 0;
        if (m_heldByLibssh == 0)
            break;
        // libssh's buffer is not empty here, so this read takes from it without polling the
        // session (which would re-enter the callbacks) and lets the window grow again.
        uint32_t want = std::min<uint32_t>(m_heldByLibssh, Session::kBufferSize);
        int got = ssh_channel_read_nonblocking(m_channel, m_session.buffer(), want, 0);
        if (got <= 0) {
            m_heldByLibssh = 0;
            break;
        }
        m_heldByLibssh -= static_cast<uint32_t>(got);
        m_toTarget.assign(m_session.buffer(), static_cast<size_t>(got));
    }
    // The client's EOF may have arrived while data was still waiting; the shutdown put off then
    // happens here.
    shutTargetWriteIfDone();
    checkDone();
}

void Forward::readFromTarget() {
    uint32_t window = ssh_channel_window_size(m_channel);
    if (window == 0 || m_toClientPos < m_toClient.size())
        return;
    size_t want = std::min<size_t>(window, Session::kBufferSize);
    ssize_t n = recv(m_fd, m_session.buffer(), want, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        fail("target read failed");
        return;
    }
    if (n == 0) {
        m_targetEof = true;
        flushToClient();
        checkDone();
        return;
    }
    int written = m_session.writeToClient(m_channel, m_session.buffer(), static_cast<size_t>(n));
    if (written < 0) {
        fail("channel write failed");
        return;
    }
    m_bytesToClient += static_cast<uint64_t>(written);
    // If 700 of 1000 bytes were written, the other 300 are copied, because the session's buffer is
    // reused.
    if (written < n) {
        m_toClient.assign(m_session.buffer() + written, static_cast<size_t>(n - written));
        m_toClientPos = 0;
    }
}

void Forward::flushToClient() {
    if (m_toClientPos < m_toClient.size()) {
        int written =
            m_session.writeToClient(m_channel, m_toClient.data() + m_toClientPos, m_toClient.size() - m_toClientPos);
        if (written < 0) {
            fail("channel write failed");
            return;
        }
        m_toClientPos += static_cast<size_t>(written);
        m_bytesToClient += static_cast<uint64_t>(written);
        if (m_toClientPos < m_toClient.size())
            return;
        m_toClient.clear();
        m_toClientPos = 0;
    }
    // Reached only when no leftover remains, so the client gets all the data before the EOF.
    if (m_targetEof && !m_eofSent && !remoteClosed()) {
        ssh_channel_send_eof(m_channel);
        m_eofSent = true;
    }
}

// Closing the write side any earlier would cut off client data that is still held here or in
// libssh.
void Forward::shutTargetWriteIfDone() {
    if (m_clientEof && !m_targetWriteShut && !m_targetFull && m_heldByLibssh == 0 &&
        m_toTargetPos == m_toTarget.size()) {
        shutdown(m_fd, SHUT_WR);
        m_targetWriteShut = true;
    }
}

void Forward::onEof() {
    m_clientEof = true;
    shutTargetWriteIfDone();
}

// Unlike the base class this does not finish at once, since data for the target may still be
// waiting.
void Forward::onClose() {
    // The client will send nothing more and takes nothing more. What it sent before its close
    // still goes to the target: take it out of libssh now, while the channel can still be read.
    m_clientEof = true;
    while (m_heldByLibssh > 0) {
        uint32_t want = std::min<uint32_t>(m_heldByLibssh, Session::kBufferSize);
        int got = ssh_channel_read_nonblocking(m_channel, m_session.buffer(), want, 0);
        if (got <= 0)
            break;
        m_heldByLibssh -= static_cast<uint32_t>(got);
        // Appended behind any earlier leftover, which keeps the bytes in order.
        m_toTarget.append(m_session.buffer(), static_cast<size_t>(got));
    }
    m_heldByLibssh = 0;
    m_toClient.clear();
    m_toClientPos = 0;
    m_closeReason = "client closed the channel";
    // Makes pollEvents() ask for POLLOUT and holds back the shutdown below; drainToTarget() then
    // sends the rest and finishes.
    if (m_toTargetPos < m_toTarget.size())
        m_targetFull = true; // deliver it when the target can take it
    shutTargetWriteIfDone();
    checkDone();
}

// Ends the forward at once and gives up whatever is undelivered in either direction. The reason
// appears in the closing event.
void Forward::fail(const char *why) {
    m_closeReason = why;
    finish();
}

void Forward::checkDone() {
    if (finished())
        return;
    bool toTargetDone = m_targetWriteShut;
    // A closed client counts as done, because an EOF can no longer be sent to it.
    bool toClientDone = remoteClosed() || m_eofSent;
    if (toTargetDone && toClientDone)
        finish();
}

} // namespace gwsim
