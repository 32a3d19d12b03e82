#pragma once
// One client connection: key exchange, keyboard-interactive login, and an event loop that serves
// the management channel and every direct-tcpip channel of the connection on this one thread.
#include "tools/gateway-sim/ChannelHandler.h"
#include "tools/gateway-sim/Gateway.h"

#include <chrono>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gwsim {

class Session {
public:
    // Takes over the accepted session (and so its socket).
    Session(const GatewayContext &gateway, int id, ssh_session session);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Runs the connection to its end. Never throws.
    void run();

    // For channel handlers -----------------------------------------------------------------
    const GatewayContext &gateway() const { return m_gateway; }
    const std::string &user() const { return m_user; }
    bool loggedInWithOtp() const { return m_loginKind == "otp"; }

    // Writes channel data to the client, at most what the channel's window takes now. Returns
    // the bytes taken (0 when none fit now) or -1 when the channel is gone. Counts towards
    // --drop-after-bytes: past the limit nothing more is taken and the connection is cut.
    int writeToClient(ssh_channel channel, const char *data, size_t len);

    void requestDrop() { m_dropRequested = true; }

    // Emits an event with this session's number added.
    void emit(Json event) const;

    // A scratch buffer for reads, shared by the handlers of this thread.
    static constexpr size_t kBufferSize = 256 * 1024;
    char *buffer() { return m_buffer.get(); }

private:
    static int messageTrampoline(ssh_session, ssh_message message, void *self);
    int onMessage(ssh_message message);
    int onAuthRequest(ssh_message message);
    int onKeyboardInteractive(ssh_message message);
    void onKeyboardInteractiveAnswer(ssh_message message);
    int onChannelOpen(ssh_message message);
    int onChannelRequest(ssh_message message);
    void loginSucceeded(ssh_message message, const char *kind);
    void loginFailed(ssh_message message, const char *kind, const char *reason);
    ChannelHandler *handlerFor(ssh_channel channel);
    void loop();
    void releaseFinishedHandlers();
    void releaseAllHandlers();
    void cutConnection();
    void noteGoodbye();
    std::string clientEndReason();
    // True when the configured login fault happens at this stage: the request stays unanswered,
    // and the loop carries the cut out.
    bool loginFaultAt(ServeOptions::LoginStage stage);

    const GatewayContext &m_gateway;
    const int m_id;
    ssh_session m_session;
    ssh_event m_event = nullptr;
    std::vector<std::unique_ptr<ChannelHandler>> m_handlers;
    std::unique_ptr<char[]> m_buffer;

    bool m_authenticated = false;
    std::string m_loginKind;
    std::string m_user;
    std::string m_pendingUser; // user of the keyboard-interactive exchange under way
    std::string m_challengeCode;
    int m_failedLogins = 0;
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();

    int64_t m_sendBudget; // bytes of channel data still to send before a drop; -1: no limit
    bool m_dropRequested = false;
    bool m_resetRequested = false;
    std::optional<std::string> m_goodbye; // the description of the client's SSH disconnect
    bool m_ended = false;
    std::string m_endReason;
};

} // namespace gwsim
