// SSH session set-up, host key check and keyboard-interactive login.
#include "common/ssh/ssh_session.h"

#include "common/net/socket_wait.h"
#include "common/runtime/message_texts.h"
#include "common/runtime/runtime.h"
#include "common/ssh/channel_io.h"
#include "common/ssh/host_key.h"
#include "common/ssh/transport_fault.h"
#include "common/ssh/tunnels.h"
#include "common/util/hex.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

LIBSSH2_SESSION *sshhandler_mgt_session = nullptr;
LIBSSH2_CHANNEL *sshhandler_mgt_channel = nullptr;
std::atomic<bool> sshhandler_quit{false};
sshhandler_thread_struct sshhandler_timer_thread;

namespace {

constexpr std::string_view kResponseMarker = "Kormila Response:";
constexpr const char *kNoAuthenticationText =
    "server does not accept any authentication, compromised, misconfigued or malfunctioning server";
constexpr const char *kWrongResponseText = "the supplied response is wrong, authentication failed, please try again";

// The keyboard-interactive step under way on this thread: its deadline and limit. The responder
// moves the deadline on when it returns, so the time the user takes to answer is not counted.
struct login_step_state {
    sshhandler_deadline *deadline = nullptr;
    int limit_ms = 0;
};
thread_local login_step_state login_step;

// Moves the step's deadline on when the responder returns, whichever way it does.
struct restart_step_deadline {
    ~restart_step_deadline() {
        if (login_step.deadline)
            *login_step.deadline = sshhandler_deadline_in(login_step.limit_ms);
    }
};

// Whether 256 was sent in this run (sshhandler_claim_login_timeout).
std::atomic<bool> login_timeout_claimed{false};

const sshhandler_start_data_struct *start_data() {
    return sshhandler_start_data.load(std::memory_order_acquire);
}

bool is_line_end(char c) {
    return c == '\r' || c == '\n';
}

// The one response a responder gives, allocated as libssh2's default allocator expects.
void set_response(LIBSSH2_USERAUTH_KBDINT_RESPONSE *response, const char *text, size_t length) {
    char *copy = static_cast<char *>(malloc(length + 1));
    if (!copy)
        return;
    memcpy(copy, text, length);
    copy[length] = '\0';
    response->text = copy;
    response->length = static_cast<unsigned int>(length);
}

int session_errno(LIBSSH2_SESSION *session) {
    return libssh2_session_last_errno(session);
}

// The first tunnel the predicate accepts. Walks under the list lock: on a worker or trace thread
// the management thread may unlink and free records meanwhile.
template <class Predicate> sshhandler_tunnel *find_tunnel(Predicate accepts) {
    while (sshhandler_tunnels_lock.exchange(1, std::memory_order_acquire) != 0)
        std::this_thread::yield();
    sshhandler_tunnel *found = nullptr;
    for (auto *t = sshhandler_tunnel_next(nullptr); t && !found; t = sshhandler_tunnel_next(t))
        if (accepts(t))
            found = t;
    sshhandler_tunnels_lock.store(0, std::memory_order_release);
    return found;
}

} // namespace

namespace {

// Repeats call() while it answers EAGAIN, each wait on the socket at most wait_ms() (0 or less:
// the time is up).
int wait_while_blocked(LIBSSH2_SESSION *session, int fd, const std::function<int()> &wait_ms,
                       const std::function<int()> &call) {
    for (;;) {
        int rc = call();
        if (rc != LIBSSH2_ERROR_EAGAIN)
            return rc;
        const int limit = wait_ms();
        if (limit <= 0)
            return LIBSSH2_ERROR_TIMEOUT;
        int directions = libssh2_session_block_directions(session);
        pollfd entry{fd, 0, 0};
        if (directions & LIBSSH2_SESSION_BLOCK_INBOUND)
            entry.events |= POLLIN;
        if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND)
            entry.events |= POLLOUT;
        if (entry.events == 0)
            entry.events = POLLIN;
        int ready = sshhandler_poll(&entry, 1, limit);
        if (ready < 0 && errno == ECANCELED)
            return SSHHANDLER_SSH_CANCELLED;
        if (ready < 0 && errno != EINTR)
            return LIBSSH2_ERROR_SOCKET_RECV;
        if (ready == 0)
            return LIBSSH2_ERROR_TIMEOUT;
    }
}

} // namespace

int sshhandler_ssh_wait(LIBSSH2_SESSION *session, int fd, int idle_ms, const std::function<int()> &call) {
    return wait_while_blocked(
        session, fd, [idle_ms] { return idle_ms; }, call);
}

int sshhandler_ssh_wait_until(LIBSSH2_SESSION *session, int fd, const sshhandler_deadline &deadline,
                              const std::function<int()> &call) {
    return wait_while_blocked(
        session, fd, [&deadline] { return sshhandler_ms_left(deadline); }, call);
}

// ---- session set-up

namespace {

// The names of the comma-separated list that this libssh2 knows, in the list's order. libssh2
// 1.10 drops unknown names itself, but with an overlapping memcpy: it is never given one.
std::string supported_only(LIBSSH2_SESSION *session, int method, const char *list) {
    const char **known = nullptr;
    const int count = libssh2_session_supported_algs(session, method, &known);
    std::string kept;
    for (std::string_view rest = list; !rest.empty();) {
        const size_t comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        for (int k = 0; k < count; ++k)
            if (name == known[k]) {
                kept.append(kept.empty() ? "" : ",").append(name);
                break;
            }
    }
    if (known)
        libssh2_free(session, known);
    return kept;
}

} // namespace

int sshhandler_ssh_init_session(LIBSSH2_SESSION **session, int fd, int limit_ms) {
    SSHHANDLER_LOG_CALLED();
    *session = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
    if (!*session) {
        sshhandler_set_last_error(SSHHANDLER_ERR_CONNECT, "internal error: libssh2 error");
        return -1;
    }
    sshhandler_session_socket_set(*session, fd);
    sshhandler_session_watch_faults(*session);
    if (sshhandler_loglevel() >= 3) {
        libssh2_trace_sethandler(*session, nullptr, sshhandler_ssh_trace);
        libssh2_trace(*session, LIBSSH2_TRACE_KEX | LIBSSH2_TRACE_AUTH | LIBSSH2_TRACE_CONN | LIBSSH2_TRACE_ERROR);
    }
    if (sshhandler_loglevel() >= 5)
        libssh2_trace(*session, ~0);

    // Compression and cipher as the gateway expects them; the other lists leave out libssh2's
    // algorithms with known weaknesses (SHA-1 key exchanges, DSA, MD5 and truncated MACs). A build
    // for an old gateway may widen them (PELMORA_SSH_KEX, _HOSTKEYS, _MACS in CMake).
    static const struct {
        int method;
        const char *pref;
    } preferences[] = {
        {LIBSSH2_METHOD_COMP_CS, "none"},          {LIBSSH2_METHOD_COMP_SC, "none"},
        {LIBSSH2_METHOD_CRYPT_CS, "aes256-cbc"},   {LIBSSH2_METHOD_CRYPT_SC, "aes256-cbc"},
        {LIBSSH2_METHOD_KEX, PELMORA_SSH_KEX},     {LIBSSH2_METHOD_HOSTKEY, PELMORA_SSH_HOSTKEYS},
        {LIBSSH2_METHOD_MAC_CS, PELMORA_SSH_MACS}, {LIBSSH2_METHOD_MAC_SC, PELMORA_SSH_MACS},
    };
    for (const auto &p : preferences) {
        if (libssh2_session_method_pref(*session, p.method, supported_only(*session, p.method, p.pref).c_str()) != 0) {
            sshhandler_set_last_error(SSHHANDLER_ERR_CONNECT, "internal error: libssh2 error");
            return -1;
        }
    }

    libssh2_session_set_blocking(*session, 0);
    // One deadline for banner and key exchange: a peer that sends a byte now and then must not
    // hold the connect for as long as it likes.
    const sshhandler_deadline deadline = sshhandler_deadline_in(limit_ms);
    int rc = sshhandler_ssh_wait_until(*session, fd, deadline, [&] { return libssh2_session_handshake(*session, fd); });
    if (rc != 0) {
        char *text = nullptr;
        int text_len = 0;
        libssh2_session_last_error(*session, &text, &text_len, 0);
        sshhandler_set_last_error(SSHHANDLER_ERR_CONNECT, "error in ssh handshake: %d / %s", rc,
                                  rc == SSHHANDLER_SSH_CANCELLED ? "stopped"
                                  : rc == LIBSSH2_ERROR_TIMEOUT  ? "the server did not answer in time"
                                  : text                         ? text
                                                                 : "");
        return -1;
    }
    return 0;
}

int sshhandler_ssh_check_fingerprint(LIBSSH2_SESSION *session) {
    SSHHANDLER_LOG_CALLED();
    sshhandler_hostkey_info key;
    if (!sshhandler_hostkey_describe(session, key))
        return -1;
    SSHHANDLER_LOG(1, "pubkey_hash: %s", key.md5.c_str());
    SSHHANDLER_LOG(1, "pubkey_sha256: %s", key.sha256.c_str());
    const auto *start = start_data();
    return start && sshhandler_hostkey_pin_matches(start->hostkey_hash, key) ? 0 : -1;
}

// ---- flicker code

char *sshhandler_extract_flicker(const char *prompt, size_t length) {
    if (!prompt) {
        SSHHANDLER_LOG(1, "prompt == NULL, wtf?");
        return nullptr;
    }
    // Stop at an embedded zero, as a zero-terminated copy of the prompt would.
    std::string_view text(prompt, strnlen(prompt, length));
    size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return nullptr;
    size_t code_start = colon + 1;
    size_t code_end = code_start;
    while (code_end < text.size() && !is_line_end(text[code_end]))
        ++code_end;
    if (code_end == text.size())
        return nullptr;
    size_t rest = code_end + 1;
    if (rest < text.size() && is_line_end(text[rest]))
        ++rest;
    if (text.substr(rest, kResponseMarker.size()) != kResponseMarker)
        return nullptr;
    std::string_view code = text.substr(code_start, code_end - code_start);
    if (!is_hex_text(code))
        return nullptr;
    char *copy = strndup(code.data(), code.size());
    if (copy)
        SSHHANDLER_LOG(2, "got flickercode %s", copy);
    return copy;
}

// ---- responders (called by libssh2: nothing may throw out of them)

void sshhandler_ssh_mgt_authenticate_kbdcallback(const char *, int, const char *, int, int num_prompts,
                                                 const LIBSSH2_USERAUTH_KBDINT_PROMPT *prompts,
                                                 LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **) {
    restart_step_deadline restart;
    try {
        SSHHANDLER_LOG_CALLED();
        if (num_prompts != 1)
            return;
        char *code = sshhandler_extract_flicker(prompts[0].text, prompts[0].length);
        if (!code)
            return;
        auto *block = sshhandler_command;
        if (!block) {
            free(code);
            return;
        }
        sshhandler_command_set(SSHHANDLER_CMDSTATE_WAITING, SSHHANDLER_CMD_AUTH_RESPONSE, code);
        sshhandler_callback_notext(SSHHANDLER_MSG_AUTH_CHALLENGE);

        const auto *start = start_data();
        const long long polls = 2000LL * (start ? start->user_timeout : 0);
        bool answered = false;
        for (long long i = 0; i < polls; ++i) {
            if (block->state.load(std::memory_order_acquire) != SSHHANDLER_CMDSTATE_WAITING) {
                answered = true;
                break;
            }
            if (!sshhandler_sleep_ms(1))
                break;
        }
        if (!answered && block->state.load(std::memory_order_acquire) != SSHHANDLER_CMDSTATE_WAITING)
            answered = true;
        if (!answered) {
            if (sshhandler_cancel_requested()) {
                sshhandler_quit.store(true);
                return;
            }
            sshhandler_callback(SSHHANDLER_ERR_USER_TIMEOUT, "authentication timeout reached, sorry");
            sshhandler_quit.store(true);
            return;
        }
        if (block->command.load(std::memory_order_acquire) == SSHHANDLER_CMD_QUIT) {
            sshhandler_quit.store(true);
            return;
        }
        // The user interface owns the flicker code until it answers; the answer is ours now.
        char *answer = static_cast<char *>(block->data.exchange(nullptr, std::memory_order_acq_rel));
        if (!answer)
            return;
        set_response(&responses[0], answer, strlen(answer));
        memset(answer, 0, strlen(answer));
        free(answer);
        SSHHANDLER_LOG(2, "sent response to the challenge");
    } catch (...) {
        // Leave the request unanswered: the login then fails.
    }
}

void sshhandler_ssh_tun_authenticate_kbdcallback(const char *, int, const char *, int, int num_prompts,
                                                 const LIBSSH2_USERAUTH_KBDINT_PROMPT *,
                                                 LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **) {
    try {
        SSHHANDLER_LOG_CALLED();
        if (num_prompts != 1)
            return;
        const uint64_t self = sshhandler_thread_self();
        // Our own record stays in the list while we run, so it may be used after the walk.
        sshhandler_tunnel *mine = find_tunnel(
            [self](sshhandler_tunnel *t) { return t->worker_thread.thread.load(std::memory_order_acquire) == self; });
        if (mine && mine->otp) {
            char *otp = mine->otp;
            mine->otp = nullptr; // given once only
            set_response(&responses[0], otp, strlen(otp));
            memset(otp, 0, strlen(otp));
            free(otp);
            SSHHANDLER_LOG(2, "sent one-time password");
        } else {
            set_response(&responses[0], "", 0);
        }
    } catch (...) {
    }
}

// ---- login

namespace {

enum class MethodCheck { Ok, Failed };

bool quit_requested() {
    return sshhandler_cancel_requested() || sshhandler_quit.load();
}

// The step's deadline for a session of this thread's login. Management logins wait
// auth_timeout seconds per step, tunnel logins SSHHANDLER_SSH_IDLE_LIMIT_MS.
int step_limit_ms(bool management) {
    const auto *start = start_data();
    return management && start ? sshhandler_seconds_to_ms(start->auth_timeout) : SSHHANDLER_SSH_IDLE_LIMIT_MS;
}

// The method list, or none with the step's result in *rc (0 when the gateway answered without one).
const char *fetch_method_list(LIBSSH2_SESSION *session, const char *user, bool management, int *rc) {
    int fd = sshhandler_session_socket(session);
    const char *list = nullptr;
    const unsigned user_len = user ? static_cast<unsigned>(strlen(user)) : 0;
    const sshhandler_deadline deadline = sshhandler_deadline_in(step_limit_ms(management));
    *rc = sshhandler_ssh_wait_until(session, fd, deadline, [&] {
        list = libssh2_userauth_list(session, user ? user : "", user_len);
        return list ? 0 : session_errno(session);
    });
    return list;
}

// Steps shared by both logins: the method list and its checks. The list is returned in *methods.
MethodCheck fetch_methods(LIBSSH2_SESSION *session, const char *user, bool management, std::string &methods) {
    int rc = 0;
    const char *list = fetch_method_list(session, user, management, &rc);
    if (!list) {
        if (rc == 0 && libssh2_userauth_authenticated(session))
            sshhandler_callback(SSHHANDLER_ERR_AUTH_UNSUPPORTED,
                                "server accepts unauthenticated clients, compromised server possible");
        else if (management && rc != 0)
            sshhandler_ssh_report_step_failure(session, "methods", rc, SSHHANDLER_ERR_AUTH_REFUSED,
                                               kNoAuthenticationText);
        else
            sshhandler_callback(SSHHANDLER_ERR_AUTH_REFUSED, "%s", kNoAuthenticationText);
        return MethodCheck::Failed;
    }
    methods = list;
    SSHHANDLER_LOG(1, "server accepts: %s", list);
    return MethodCheck::Ok;
}

bool starts_with(const char *text, std::string_view prefix) {
    return text && std::string_view(text).substr(0, prefix.size()) == prefix;
}

// No stdio flush: another thread may hold a stream's lock for ever (a reader blocked on stdin).
[[noreturn]] void exit_unsupported_auth() {
    _exit(666);
}

int keyboard_interactive(LIBSSH2_SESSION *session, const char *user, bool management,
                         LIBSSH2_USERAUTH_KBDINT_RESPONSE_FUNC((*responder))) {
    int fd = sshhandler_session_socket(session);
    const unsigned user_len = user ? static_cast<unsigned>(strlen(user)) : 0;
    const int limit_ms = step_limit_ms(management);
    sshhandler_deadline deadline = sshhandler_deadline_in(limit_ms);
    // The responder moves the deadline on once it returns: the user's time to answer is not the gateway's.
    login_step = {&deadline, limit_ms};
    int rc = sshhandler_ssh_wait_until(session, fd, deadline, [&] {
        return libssh2_userauth_keyboard_interactive_ex(session, user ? user : "", user_len, responder);
    });
    login_step = {};
    return rc;
}

} // namespace

void sshhandler_ssh_report_step_failure(LIBSSH2_SESSION *session, const char *step, int rc, uint32_t refusal_code,
                                        const char *refusal_text) {
    if (rc == SSHHANDLER_SSH_CANCELLED || quit_requested())
        return;
    // Checked first: a packet dropped for its MAC leaves the step waiting for it, or failing.
    int fault = session ? sshhandler_session_fault(session) : 0;
    if (fault == 0 && (rc == LIBSSH2_ERROR_INVALID_MAC || rc == LIBSSH2_ERROR_DECRYPT))
        fault = rc;
    if (fault != 0 && !sshhandler_connection_lost(fault)) {
        SSHHANDLER_LOG(1, "ssh transport failed (%d) during %s", fault, step);
        sshhandler_callback(SSHHANDLER_ERR_CONNECT, "%s", SSHHANDLER_TEXT_CONNECTION_BROKEN);
        return;
    }
    if (rc == LIBSSH2_ERROR_TIMEOUT) {
        SSHHANDLER_LOG(1, "the gateway did not answer in time during %s", step);
        if (sshhandler_claim_login_timeout())
            sshhandler_callback(SSHHANDLER_ERR_AUTH_TIMEOUT, "%s", SSHHANDLER_TEXT_GATEWAY_SILENT);
        return;
    }
    if (fault != 0)
        rc = fault; // an SSH disconnect, which the step took for a refusal
    else if (!sshhandler_connection_lost(rc) && sshhandler_peer_gone(sshhandler_session_socket(session)))
        rc = LIBSSH2_ERROR_SOCKET_DISCONNECT;
    if (sshhandler_connection_lost(rc)) {
        sshhandler_callback(SSHHANDLER_ERR_CONNECT, "%s (%s/%d)", SSHHANDLER_TEXT_DISCONNECTED, step, rc);
        return;
    }
    sshhandler_callback(refusal_code, "%s", refusal_text);
}

bool sshhandler_claim_login_timeout() {
    return !login_timeout_claimed.exchange(true);
}

void sshhandler_reset_login_timeout() {
    login_timeout_claimed.store(false);
}

namespace {

// The login both kinds of session share. The management session cancels the authentication timer
// once keyboard-interactive login begins, stays silent after the user quit, and tells a refusal
// from a gateway that went away or stopped answering.
int authenticate(LIBSSH2_SESSION *session, LIBSSH2_USERAUTH_KBDINT_RESPONSE_FUNC((*responder)), bool management) {
    const auto *start = start_data();
    if (!start || !session)
        return -1;
    std::string methods;
    if (fetch_methods(session, start->user, management, methods) != MethodCheck::Ok)
        return -1;
    if (starts_with(start->auth_type, "kormila")) {
        if (methods.find("keyboard-interactive") == std::string::npos) {
            sshhandler_callback(SSHHANDLER_ERR_AUTH_UNSUPPORTED,
                                "server does not support kormila (keyboard-interactive) authentication");
            return -1;
        }
        if (management)
            sshhandler_end_thread(&sshhandler_timer_thread);
        int rc = keyboard_interactive(session, start->user, management, responder);
        if (rc >= 0) {
            SSHHANDLER_LOG(1, "successfully logged on using kormila");
            return 0;
        }
        if (!management)
            sshhandler_callback(SSHHANDLER_ERR_AUTH_FAILED, "%s", kWrongResponseText);
        else if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED)
            sshhandler_ssh_report_step_failure(session, "login", rc, SSHHANDLER_ERR_AUTH_FAILED, kWrongResponseText);
        else
            sshhandler_ssh_report_step_failure(session, "login", rc, SSHHANDLER_ERR_AUTH_REFUSED,
                                               kNoAuthenticationText);
        return -1;
    }
    if (starts_with(start->auth_type, "pwd") || starts_with(start->auth_type, "key"))
        exit_unsupported_auth();
    return -1;
}

} // namespace

int sshhandler_ssh_mgt_authenticate(LIBSSH2_SESSION *session) {
    SSHHANDLER_LOG_CALLED();
    return authenticate(session, sshhandler_ssh_mgt_authenticate_kbdcallback, true);
}

int sshhandler_ssh_tun_authenticate(sshhandler_tunnel *tunnel) {
    SSHHANDLER_LOG_CALLED();
    return tunnel ? authenticate(tunnel->session, sshhandler_ssh_tun_authenticate_kbdcallback, false) : -1;
}

// ---- trace and release

void sshhandler_ssh_trace(LIBSSH2_SESSION *session, void *, const char *message, size_t length) {
    try {
        char tag[32] = "NULL";
        if (session && session == sshhandler_mgt_session) {
            strcpy(tag, "mgt");
        } else {
            uint32_t tid = 0;
            if (find_tunnel([&](sshhandler_tunnel *t) {
                    tid = t->tid;
                    return t->session == session;
                }))
                snprintf(tag, sizeof tag, "tid%u", tid);
        }
        std::string text(message ? message : "", message ? length : 0);
        sshhandler_log("lssh2(%s): %s", tag, text.c_str());
    } catch (...) {
    }
}

void sshhandler_ssh_release_session(LIBSSH2_SESSION *session, int fd, const char *description, bool disconnect) {
    if (!session)
        return;
    // Forget first: once freed, the address may belong to another thread's new session.
    sshhandler_session_socket_forget(session);
    libssh2_session_set_blocking(session, 0);
    // A peer that stopped reading must not hold the teardown: give each step a short bound.
    constexpr int kStepLimitMs = 2000;
    if (fd >= 0 && disconnect)
        sshhandler_ssh_wait(session, fd, kStepLimitMs, [&] {
            return libssh2_session_disconnect_ex(session, SSH_DISCONNECT_BY_APPLICATION, description ? description : "",
                                                 "");
        });
    int rc = fd >= 0 ? sshhandler_ssh_wait(session, fd, kStepLimitMs, [&] { return libssh2_session_free(session); })
                     : LIBSSH2_ERROR_EAGAIN;
    if (rc != 0) {
        // Sends now fail at once, so the library frees what is left without waiting.
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
        for (int i = 0; i < 100 && libssh2_session_free(session) == LIBSSH2_ERROR_EAGAIN; ++i)
            ;
    }
}
