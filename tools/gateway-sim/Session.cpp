/*
 * Serves one SSH connection on its own thread: key exchange and login, then a poll loop over the
 * stop descriptor, the SSH socket and the descriptors of the channel handlers. Client requests
 * arrive through a libssh message callback, which answers them, adds handlers and sets flags. The
 * loop acts on those flags at the start of its next pass, outside libssh. Channel data that goes
 * through writeToClient counts against the byte limit. Handlers must be gone before the session is
 * disconnected or freed.
 */
#include "tools/gateway-sim/Session.h"

#include "tools/gateway-sim/Forward.h"
#include "tools/gateway-sim/ManagementChannel.h"
#include "tools/gateway-sim/Net.h"
#include "tools/gateway-sim/Token.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gwsim {

namespace {

// The fifth failed login ends the connection. Requests that are merely refused, such as "none", do
// not count.
constexpr int kMaxFailedLogins = 5;
// The cap makes the loop return to its handlers and flags even while a client sends without pause.
constexpr int kReadsPerPass = 64; // libssh reads 4 KiB per call: up to 256 KiB per pass

// Clamped at 0 for a deadline that has passed, since a negative timeout would make poll wait
// forever. Parts of a millisecond are cut off, so 0.9 ms left also gives 0.
int msLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

} // namespace

// Takes over the session, which the destructor frees. A send budget of -1 means no limit.
Session::Session(const GatewayContext &gateway, int id, ssh_session session)
    : m_gateway(gateway), m_id(id), m_session(session), m_buffer(new char[kBufferSize]),
      m_sendBudget(gateway.options.dropAfterBytes) {}

// The order matters: handlers refer to channels of the session, and the event loop refers to the
// session itself, so the session is freed last.
Session::~Session() {
    releaseAllHandlers();
    if (m_event) {
        ssh_event_remove_session(m_event, m_session);
        ssh_event_free(m_event);
    }
    ssh_free(m_session);
}

// Rebuilds the event with this session's id. In session 3, {"event": "challenge", "prompts": 1}
// becomes event "challenge", session 3, prompts 1.
void Session::emit(Json event) const {
    Json withSession = {{"event", event["event"]}, {"session", m_id}};
    for (auto &[key, value] : event.items())
        if (key != "event")
            withSession[key] = value;
    m_gateway.events.emit(withSession);
}

// Runs the connection from key exchange to goodbye. The early returns before loop() leave the
// cleanup to the destructor.
void Session::run() {
    int fd = ssh_get_fd(m_session);
    emit({{"event", "connection"}, {"peer", peerName(fd)}});
    // Small writes go out at once instead of waiting to be joined with later ones.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Set before the key exchange: the client's first requests may arrive with it.
    ssh_set_message_callback(m_session, messageTrampoline, this);
    // Sets the methods libssh names to the client. With keyboard-interactive off that is the
    // password method, whose attempts onAuthRequest turns down.
    ssh_set_auth_methods(m_session, m_gateway.options.noKeyboardInteractive ? SSH_AUTH_METHOD_PASSWORD
                                                                            : SSH_AUTH_METHOD_INTERACTIVE);
    ssh_set_blocking(m_session, 0);

    // Non-blocking key exchange, so that a shutdown never waits for a slow or silent client.
    auto kexDeadline = m_started + std::chrono::seconds(m_gateway.options.kexTimeoutS);
    for (;;) {
        int rc = ssh_handle_key_exchange(m_session);
        if (rc == SSH_OK)
            break;
        if (rc == SSH_ERROR) {
            emit({{"event", "disconnected"},
                  {"reason", std::string("key exchange failed: ") + ssh_get_error(m_session)}});
            return;
        }
        // POLLOUT is asked for only while libssh has output waiting: a socket is writable most of
        // the time, and poll would return at once in a busy loop.
        short events = POLLIN;
        if (ssh_get_poll_flags(m_session) & SSH_WRITE_PENDING)
            events |= POLLOUT;
        pollfd fds[2] = {{m_gateway.stopFd, POLLIN, 0}, {fd, events, 0}};
        int left = msLeft(kexDeadline);
        if (left == 0) {
            emit({{"event", "disconnected"}, {"reason", "key exchange timed out"}});
            return;
        }
        // Reached when the exchange needs more input or output. An interrupted poll just goes
        // round again; the revents are still 0 then.
        if (poll(fds, 2, std::min(left, 1000)) < 0 && errno != EINTR)
            return;
        if (fds[0].revents)
            return;
    }

    m_event = ssh_event_new();
    if (!m_event || ssh_event_add_session(m_event, m_session) != SSH_OK) {
        emit({{"event", "disconnected"}, {"reason", "internal error: no event loop"}});
        return;
    }
    loop();
    // Before ssh_disconnect, which frees the channel records that the handlers refer to.
    releaseAllHandlers();
    // After a drop or a reset the connection is already cut, and a disconnect message would spoil
    // the fault.
    if (!m_dropRequested)
        ssh_disconnect(m_session);
    emit({{"event", "disconnected"}, {"reason", m_endReason}});
}

// One pass acts on the flags, polls, lets libssh read, then serves the handlers and removes the
// finished ones. It returns when the connection is to end, with m_endReason telling why.
void Session::loop() {
    const int sessionFd = ssh_get_fd(m_session);
    const auto loginDeadline = m_started + std::chrono::seconds(m_gateway.options.loginTimeoutS);
    std::vector<pollfd> fds;
    std::vector<ChannelHandler *> owners;
    for (;;) {
        // Callbacks only set this flag, because they run inside libssh, where the session must not
        // be torn down. Reset is tested before drop, as it sets the drop flag itself.
        if (m_resetRequested) {
            // Closed with SO_LINGER 0: the client sees a reset, not an end of file.
            linger hard{1, 0};
            setsockopt(sessionFd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            // Handlers go while their channels still exist; the silent disconnect then closes the
            // socket, and the linger option set above turns that close into a reset.
            releaseAllHandlers();
            ssh_silent_disconnect(m_session);
            emit({{"event", "fault"}, {"kind", "reset"}});
            m_dropRequested = true; // no goodbye
            m_endReason = "connection reset on purpose";
            return;
        }
        if (m_dropRequested) {
            cutConnection();
            return;
        }
        // Set by a login fault or by too many failed logins; run() then sends the SSH disconnect.
        if (m_ended)
            return;
        // Counted from m_started, so the key exchange uses up part of this time. The poll below
        // waits at most a second, so a silent client is noticed soon after the deadline.
        if (!m_authenticated && std::chrono::steady_clock::now() > loginDeadline) {
            m_endReason = "no login in time";
            return;
        }

        // Built anew on each pass, since handlers come and go and their wishes change. Slots 0 and
        // 1 are fixed, and owners[i] belongs to fds[i + 2].
        fds.clear();
        owners.clear();
        short sessionEvents = POLLIN;
        if (ssh_get_poll_flags(m_session) & SSH_WRITE_PENDING)
            sessionEvents |= POLLOUT;
        fds.push_back({m_gateway.stopFd, POLLIN, 0});
        fds.push_back({sessionFd, sessionEvents, 0});
        int timeout = 1000;
        for (auto &handler : m_handlers) {
            short events = handler->pollEvents();
            // A handler that waits for nothing gets no slot. With events at 0, poll would still
            // report a hang-up and could wake the loop again and again.
            if (handler->pollFd() >= 0 && events != 0) {
                fds.push_back({handler->pollFd(), events, 0});
                owners.push_back(handler.get());
            }
            // The nearest deadline shortens the wait: with handlers due in 200 and 700 ms, poll
            // gets 200. A negative value means no deadline.
            if (int due = handler->msUntilDeadline(); due >= 0)
                timeout = std::min(timeout, due);
        }

        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            m_endReason = std::string("poll failed: ") + strerror(errno);
            return;
        }
        if (fds[0].revents) {
            m_endReason = "gateway shutting down";
            return;
        }
        if (fds[1].revents) {
            // Message callbacks run inside these reads and may add handlers or set m_ended, which
            // stops the reading.
            for (int i = 0; i < kReadsPerPass && !m_ended; ++i) {
                int rc = ssh_event_dopoll(m_event, 0);
                noteGoodbye();
                if (rc == SSH_ERROR || (ssh_get_status(m_session) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
                    // Also a packet that failed its MAC: like any SSH server, say nothing more on
                    // this connection (no channel end from the handlers below), so the client
                    // cannot take a cut stream for an ended one. The descriptor is asked for
                    // afresh: after an end of file libssh has closed it, and its number may
                    // already belong to another session's new socket.
                    if (int fd = ssh_get_fd(m_session); fd >= 0)
                        shutdown(fd, SHUT_RDWR);
                    m_endReason = clientEndReason();
                    return;
                }
                // Nothing more to read for now.
                if (rc == SSH_AGAIN)
                    break;
            }
        }
        // The raw pointers in owners are still valid: new handlers may have moved the vector's
        // unique_ptrs but not the objects, and finished ones are destroyed further down. A read
        // above may have finished a handler, hence the test.
        for (size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents && !owners[i - 2]->finished())
                owners[i - 2]->onPoll(fds[i].revents);
        // Goes by index because a libssh call within service() can run a callback that appends to
        // m_handlers, which would invalidate an iterator.
        for (size_t i = 0; i < m_handlers.size(); ++i)
            m_handlers[i]->service();
        releaseFinishedHandlers();

        // Tested again because the handlers' own work may have run into the end of the connection.
        if (ssh_get_status(m_session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) {
            m_endReason = clientEndReason();
            return;
        }
    }
}

// Closing a channel lets libssh read the socket, and so run callbacks that open new channels
// (push_back onto m_handlers): handlers are therefore taken out of m_handlers before they are
// destroyed, never destroyed inside it.
// Whether the client said goodbye (an SSH disconnect) or only cut the connection.
// libssh keeps a received disconnect only as its error ("Received SSH_MSG_DISCONNECT: CODE:TEXT"),
// which the next failing call replaces: it is taken right after each read.
void Session::noteGoodbye() {
    const std::string prefix = "Received SSH_MSG_DISCONNECT: ";
    const char *error = ssh_get_error(m_session);
    std::string text = error ? error : "";
    // The first goodbye is kept; other errors are ignored.
    if (m_goodbye || text.rfind(prefix, 0) != 0)
        return;
    text.erase(0, prefix.size());
    // Drops the numeric code: "Received SSH_MSG_DISCONNECT: 11:bye" is down to "11:bye" here and
    // ends as "bye". Without a colon the text stays whole.
    if (size_t colon = text.find(':'); colon != std::string::npos)
        text.erase(0, colon + 1);
    m_goodbye = text;
}

// Looks for a goodbye once more, since a call made after the last read may have received it.
std::string Session::clientEndReason() {
    noteGoodbye();
    return m_goodbye ? "connection closed by client (SSH disconnect: " + *m_goodbye + ")"
                     : "connection closed by client (no SSH disconnect)";
}

// Finished handlers are moved to a local list first, so a callback that runs while they are
// destroyed finds m_handlers in order.
void Session::releaseFinishedHandlers() {
    std::vector<std::unique_ptr<ChannelHandler>> finished;
    for (auto &handler : m_handlers)
        if (handler->finished())
            finished.push_back(std::move(handler));
    // Removes the empty pointers that the moves left behind.
    std::erase(m_handlers, nullptr);
    finished.clear();
}

// Repeats until nothing is left, because destroying a handler can run a callback that adds
// another.
void Session::releaseAllHandlers() {
    while (!m_handlers.empty()) {
        auto handlers = std::move(m_handlers);
        // A moved-from vector is valid but its content is not specified, so it is emptied
        // explicitly before new handlers can arrive.
        m_handlers.clear();
        handlers.clear();
    }
}

// Ends the connection without an SSH disconnect once the byte limit or a "fin" login fault has
// asked for it.
void Session::cutConnection() {
    // What was written before the limit goes out; then the TCP connection ends without a word.
    ssh_set_blocking(m_session, 1);
    // Waits at most 2 seconds, so a client that has stopped reading cannot hold the thread here.
    ssh_blocking_flush(m_session, 2000);
    ssh_set_blocking(m_session, 0);
    // Shut first, so that the channels' closing below cannot reach the client; they go before
    // the disconnect, which frees libssh's channel records under them.
    shutdown(ssh_get_fd(m_session), SHUT_RDWR);
    releaseAllHandlers();
    ssh_silent_disconnect(m_session);
    emit({{"event", "fault"}, {"kind", "drop"}});
    m_endReason = "connection dropped on purpose";
}

// Writes what the channel window and the byte budget allow, and returns that count, 0 when nothing
// can go now or -1 on error. With a budget of 100, a window of 64 and 500 bytes to send, 64 go out
// and leave 36; once 36 more are written the budget is 0 and a drop is requested. The caller keeps
// the unsent rest.
int Session::writeToClient(ssh_channel channel, const char *data, size_t len) {
    if (m_dropRequested)
        return 0;
    size_t n = std::min<size_t>(len, ssh_channel_window_size(channel));
    if (m_sendBudget >= 0)
        n = std::min<size_t>(n, static_cast<size_t>(m_sendBudget));
    if (n == 0) {
        // Covers a limit of 0, where the first attempt to write triggers the drop before a byte is
        // sent. A closed window alone just gives 0.
        if (m_sendBudget == 0)
            m_dropRequested = true;
        return 0;
    }
    int written = ssh_channel_write(channel, data, static_cast<uint32_t>(n));
    if (written == SSH_ERROR)
        return -1;
    if (m_sendBudget >= 0) {
        // Subtracts what libssh took, which may be less than n.
        m_sendBudget -= written;
        if (m_sendBudget == 0)
            m_dropRequested = true;
    }
    return written;
}

// libssh calls this plain function with the Session given as user data in run().
int Session::messageTrampoline(ssh_session, ssh_message message, void *self) {
    try {
        return static_cast<Session *>(self)->onMessage(message);
    } catch (const std::exception &e) {
        // Never let an exception cross libssh; the request gets the default (refusing) answer.
        static_cast<Session *>(self)->emit({{"event", "internal_error"}, {"reason", e.what()}});
        return 1;
    }
}

// A return of 0 tells libssh the request is dealt with; 1 asks for its default reply. The handlers
// below follow the same rule.
int Session::onMessage(ssh_message message) {
    switch (ssh_message_type(message)) {
    case SSH_REQUEST_AUTH:
        return onAuthRequest(message);
    case SSH_REQUEST_CHANNEL_OPEN:
        return onChannelOpen(message);
    case SSH_REQUEST_CHANNEL:
        return onChannelRequest(message);
    default:
        return 1; // service requests are accepted, global requests refused, by libssh's defaults
    }
}

// True means the fault took place and the caller must return 0 without a reply, which leaves the
// client waiting. A stall does no more than that; before login, the login timeout still ends the
// connection.
bool Session::loginFaultAt(ServeOptions::LoginStage stage) {
    const ServeOptions &o = m_gateway.options;
    if (o.faultStage != stage)
        return false;
    using Kind = ServeOptions::FaultKind;
    emit({{"event", "login_fault"}});
    switch (o.faultKind) {
    case Kind::stall:
        break;
    case Kind::fin:
        m_dropRequested = true;
        break;
    case Kind::rst:
        m_resetRequested = true;
        break;
    // No cut here: the loop sees m_ended, and run() sends a regular SSH disconnect.
    case Kind::disconnect:
        m_endReason = "disconnected on purpose";
        m_ended = true;
        break;
    }
    return true;
}

// Faults are tried first, so they take effect before a request is judged or answered.
int Session::onAuthRequest(ssh_message message) {
    const ServeOptions &o = m_gateway.options;
    const char *user = ssh_message_auth_user(message);
    const int subtype = ssh_message_subtype(message);
    // Clients send "none" to learn the method list, so this is the step where the list would go
    // out.
    if (subtype == SSH_AUTH_METHOD_NONE && loginFaultAt(ServeOptions::LoginStage::methods))
        return 0;
    if (subtype == SSH_AUTH_METHOD_INTERACTIVE &&
        loginFaultAt(ssh_message_auth_kbdint_is_response(message) ? ServeOptions::LoginStage::result
                                                                  : ServeOptions::LoginStage::prompt))
        return 0;
    switch (subtype) {
    case SSH_AUTH_METHOD_NONE:
        if (o.acceptWithoutAuth) {
            // loginSucceeded takes the user from m_pendingUser, which no challenge has filled in
            // on this path.
            m_pendingUser = user ? user : "";
            loginSucceeded(message, "none");
            return 0;
        }
        emit({{"event", "auth"}, {"user", user ? user : ""}, {"kind", "none"}, {"outcome", "refused"}});
        // The default reply is a failure that carries the method list.
        return 1;
    case SSH_AUTH_METHOD_INTERACTIVE:
        if (o.noKeyboardInteractive) {
            emit({{"event", "auth"},
                  {"user", user ? user : ""},
                  {"kind", "keyboard-interactive"},
                  {"outcome", "refused"}});
            return 1;
        }
        return onKeyboardInteractive(message);
    case SSH_AUTH_METHOD_PASSWORD:
        loginFailed(message, "password", "passwords are not accepted");
        return 0;
    default:
        emit({{"event", "auth"}, {"user", user ? user : ""}, {"kind", "other"}, {"outcome", "refused"}});
        return 1;
    }
}

// Handles both halves of the exchange: a first request gets a challenge, a response is passed on
// for checking.
int Session::onKeyboardInteractive(ssh_message message) {
    if (ssh_message_auth_kbdint_is_response(message)) {
        onKeyboardInteractiveAnswer(message);
        return 0;
    }
    const ServeOptions &o = m_gateway.options;
    const char *user = ssh_message_auth_user(message);
    // Kept with the code, because the answer is judged against the user and the code of this
    // request.
    m_pendingUser = user ? user : "";
    m_challengeCode = o.code.empty() ? randomFlickerCode(o.codePairs) : o.code;
    // With the default label the client sees "Kormila Challenge:", the code, a line break and
    // "Kormila Response:".
    std::string prompt = o.label + ":" + m_challengeCode + "\r\nKormila Response:";
    const char *prompts[2] = {prompt.c_str(), "Second factor:"};
    // Zero asks the client not to show what is typed.
    char echo[2] = {0, 0};
    unsigned count = o.twoPrompts ? 2 : 1;
    if (ssh_message_auth_interactive_request(message, "", "", count, prompts, echo) != SSH_OK)
        return 1;
    emit({{"event", "challenge"}, {"user", m_pendingUser}, {"code", m_challengeCode}, {"prompts", count}});
    return 0;
}

// Checks run from cheap to final: number of answers, user, one-time password, token response. Each
// path ends in exactly one success or failure reply.
void Session::onKeyboardInteractiveAnswer(ssh_message message) {
    const ServeOptions &o = m_gateway.options;
    int answers = ssh_userauth_kbdint_getnanswers(m_session);
    int expected = o.twoPrompts ? 2 : 1;
    const char *first = answers >= 1 ? ssh_userauth_kbdint_getanswer(m_session, 0) : nullptr;
    // With two prompts the second answer must be present, but its content is not examined.
    if (answers != expected || !first) {
        loginFailed(message, "keyboard-interactive", "wrong number of answers");
        return;
    }
    std::string answer(first);
    // Tested before the password lookup, so a login under the wrong name does not use up a
    // one-time password.
    if (o.user && *o.user != m_pendingUser) {
        loginFailed(message, "keyboard-interactive", "unknown user");
        return;
    }
    // A match removes the password from the store, so a second session cannot log in with it.
    if (m_gateway.otps.consume(answer, m_pendingUser)) {
        loginSucceeded(message, "otp");
        return;
    }
    std::string expectedResponse = o.response ? *o.response : demoTokenResponse(m_challengeCode, o.secret);
    // The code is empty once a challenge has been answered, so a repeated response fails here
    // until a new challenge is issued.
    if (!m_challengeCode.empty() && secretsEqual(answer, expectedResponse)) {
        loginSucceeded(message, "token");
        return;
    }
    loginFailed(message, "keyboard-interactive", "wrong response");
}

void Session::loginSucceeded(ssh_message message, const char *kind) {
    // The 0 says that no further method is needed after this one.
    ssh_message_auth_reply_success(message, 0);
    m_authenticated = true;
    m_user = m_pendingUser;
    m_loginKind = kind;
    m_challengeCode.clear();
    emit({{"event", "auth"}, {"user", m_user}, {"kind", kind}, {"outcome", "success"}});
}

// Ends the challenge, logs the reason and sends libssh's default refusal. The reason goes to the
// log and not to the client.
void Session::loginFailed(ssh_message message, const char *kind, const char *reason) {
    m_challengeCode.clear(); // one answer per challenge
    emit({{"event", "auth"}, {"user", m_pendingUser}, {"kind", kind}, {"outcome", "failure"}, {"reason", reason}});
    ssh_message_reply_default(message);
    if (++m_failedLogins >= kMaxFailedLogins) {
        // The limit only sets the flag, so the refusal is sent before the loop ends the
        // connection.
        m_endReason = "too many failed logins";
        m_ended = true;
    }
}

// Finished handlers are passed over, so a request for a channel that has ended finds none.
ChannelHandler *Session::handlerFor(ssh_channel channel) {
    for (auto &handler : m_handlers)
        if (handler->channel() == channel && !handler->finished())
            return handler.get();
    return nullptr;
}

// Session channels become management channels, direct-tcpip channels become forwards, and other
// types are refused. Nothing opens before login.
int Session::onChannelOpen(ssh_message message) {
    if (!m_authenticated)
        return 1;
    const ServeOptions &o = m_gateway.options;
    int subtype = ssh_message_subtype(message);
    if (subtype == SSH_CHANNEL_SESSION) {
        if (loginFaultAt(ServeOptions::LoginStage::channel))
            return 0;
        // A login by one-time password gets no management channel and so cannot obtain further
        // passwords there.
        if (loggedInWithOtp()) {
            emit({{"event", "channel_refused"},
                  {"type", "session"},
                  {"reason", "one-time password sessions may only forward"}});
            return 1;
        }
        ssh_channel channel = ssh_message_channel_request_open_reply_accept(message);
        if (channel)
            m_handlers.push_back(std::make_unique<ManagementChannel>(*this, channel));
        return 0;
    }
    if (subtype != SSH_CHANNEL_DIRECT_TCPIP) {
        emit({{"event", "channel_refused"}, {"type", subtype}, {"reason", "unsupported channel type"}});
        return 1;
    }

    const char *destination = ssh_message_channel_request_open_destination(message);
    std::string host = destination ? destination : "";
    int port = ssh_message_channel_request_open_destination_port(message);
    std::string target = host + ":" + std::to_string(port);
    const Service *service = m_gateway.services.findTarget(host, port);
    Json event = {{"event", "forward"}, {"target", target}, {"service", service ? service->name : ""}};
    const char *refusal = nullptr;
    // A target passes when it is a listed service, or a loopback address with
    // --allow-any-loopback. The refusal list works by service name, so it does not touch unlisted
    // loopback targets.
    if (!service && !(o.allowAnyLoopback && isLoopbackHost(host)))
        refusal = "target is not a listed service";
    else if (service &&
             std::find(o.refuseServices.begin(), o.refuseServices.end(), service->name) != o.refuseServices.end())
        refusal = "service refused on purpose";
    if (refusal) {
        event["outcome"] = "refused";
        event["reason"] = refusal;
        emit(event);
        return 1;
    }
    std::string error;
    // Connects before the channel is accepted, so an unreachable target shows as a refused open.
    // This can hold up the session's other channels for up to connectTimeoutMs; other sessions
    // have their own threads.
    int fd = connectToTarget(host, port, o.connectTimeoutMs, error);
    if (fd < 0) {
        event["outcome"] = "unreachable";
        event["reason"] = error;
        emit(event);
        return 1;
    }
    ssh_channel channel = ssh_message_channel_request_open_reply_accept(message);
    if (!channel) {
        // No Forward exists yet to take the descriptor, so it is closed here.
        close(fd);
        event["outcome"] = "failed";
        emit(event);
        // An accept was already tried, so libssh's default refusal is not asked for on top.
        return 0;
    }
    m_handlers.push_back(std::make_unique<Forward>(*this, channel, fd, target));
    event["outcome"] = "opened";
    emit(event);
    return 0;
}

// Requests are served on live management channels only. For a forward, or a channel with no
// handler, the cast gives null and the request is refused.
int Session::onChannelRequest(ssh_message message) {
    auto *management = dynamic_cast<ManagementChannel *>(handlerFor(ssh_message_channel_request_channel(message)));
    if (!management)
        return 1;
    switch (ssh_message_subtype(message)) {
    case SSH_CHANNEL_REQUEST_SHELL:
        ssh_message_channel_request_reply_success(message);
        management->startShell(); // after the success reply, so the greeting follows it
        return 0;
    case SSH_CHANNEL_REQUEST_PTY:
    case SSH_CHANNEL_REQUEST_ENV:
    case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
        // Terminal, environment and window size requests are granted so that clients go on, but
        // their values are not used.
        ssh_message_channel_request_reply_success(message);
        return 0;
    default:
        return 1;
    }
}

} // namespace gwsim
