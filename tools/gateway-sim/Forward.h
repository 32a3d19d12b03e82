#pragma once
// One direct-tcpip channel relayed to its TCP target.
//
// Client to target: data is sent straight from libssh's channel buffer to the socket. What the
// socket does not take stays in libssh's buffer, which keeps the client's window from growing,
// so a slow target throttles its client instead of filling memory. Target to client: the socket
// is read only while the client's window has room, at most the window, so channel writes never
// wait. End of stream travels each way on its own (half-close); the channel closes when both
// ways have ended or either side breaks.
#include "tools/gateway-sim/ChannelHandler.h"

#include <cstdint>
#include <string>

namespace gwsim {

class Forward : public ChannelHandler {
public:
    Forward(Session &session, ssh_channel channel, int targetFd, std::string target);
    ~Forward() override;

    int pollFd() const override { return m_fd; }
    short pollEvents() const override;
    void onPoll(short revents) override;
    void service() override;

protected:
    uint32_t onData(const char *data, uint32_t len) override;
    void onEof() override;
    void onClose() override;

private:
    bool sendToTarget(const char *data, size_t len, size_t &sent); // false when the target broke
    void drainToTarget();
    void readFromTarget();
    void flushToClient();
    void shutTargetWriteIfDone();
    void fail(const char *why);
    void checkDone();

    int m_fd;
    std::string m_target;

    std::string m_toTarget; // taken out of libssh, not yet taken by the target
    size_t m_toTargetPos = 0;
    uint32_t m_heldByLibssh = 0; // left in libssh's channel buffer by onData
    bool m_targetFull = false;   // the target's socket would block

    std::string m_toClient; // read from the target, not yet taken by the channel
    size_t m_toClientPos = 0;

    bool m_clientEof = false;
    bool m_targetWriteShut = false;
    bool m_targetEof = false;
    bool m_eofSent = false;
    uint64_t m_bytesToTarget = 0;
    uint64_t m_bytesToClient = 0;
    std::string m_closeReason = "both sides ended";
};

} // namespace gwsim
