// The management thread: connect, set up and log in the management session, open the
// management channel, run the loop, and tear everything down.
#include "common/mgt/mgt_loop.h"
#include "common/mgt/mgt_protocol.h"
#include "common/net/connection.h"
#include "common/net/socket_wait.h"
#include "common/runtime/runtime.h"
#include "common/ssh/channel_io.h"
#include "common/ssh/host_key.h"
#include "common/ssh/ssh_session.h"
#include "common/ssh/tunnels.h"
#include "common/workers/tunnel_thread.h"
#include "common/workers/vnc.h"

#include <new>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// How long teardown waits for a stopped worker to leave its sockets.
constexpr int kWorkerStopLimitMs = 5000;
// How long teardown waits for the gateway to close the connection after the disconnect.
constexpr int kGoodbyeLimitMs = 1000;

enum class ending { before_session, before_channel, failed, normal };

void send_with_data(uint32_t type, const std::string &data, const char *format, ...) SSHHANDLER_PRINTF(3, 4);
void send_with_data(uint32_t type, const std::string &data, const char *format, ...) {
    va_list args;
    va_start(args, format);
    sshhandler_callback_va(type, static_cast<uint32_t>(data.size()), data.empty() ? nullptr : data.data(), format,
                           args);
    va_end(args);
}

// A step that failed because the user quit is not reported: the user asked for the end.
void send_last_error() {
    if (sshhandler_cancel_requested())
        return;
    sshhandler_callback(sshhandler_last_error, "%s", sshhandler_last_error_text ? sshhandler_last_error_text : "");
}

// 203 with the described text, and the key the gateway offered (its SHA256 and MD5 forms, one a
// line) as the message's data, so the user can compare it with the administrator's.
void send_hostkey_mismatch(LIBSSH2_SESSION *session) {
    sshhandler_hostkey_info key;
    std::string offered;
    if (sshhandler_hostkey_describe(session, key))
        offered = key.sha256 + "\n" + key.md5;
    send_with_data(SSHHANDLER_ERR_HOSTKEY, offered, "%s", SSHHANDLER_HOSTKEY_MISMATCH_TEXT);
}

void announce_step(const char *step) {
    sshhandler_callback(SSHHANDLER_MSG_CONNECT_STEP, "%s", step);
}

// Until the management loop takes commands itself, a posted quit stops the thread's waits at once
// (a silent gateway would otherwise hold the connect or the handshake for up to a minute).
void stop_on_quit() {
    auto *block = sshhandler_command;
    if (block && block->command.load(std::memory_order_acquire) == SSHHANDLER_CMD_QUIT)
        sshhandler_end_thread(&sshhandler_mgt_thread);
}

void start_worker(sshhandler_tunnel *tunnel) {
    const char *type = tunnel->service ? tunnel->service->type : nullptr;
    auto *body = type && strcasecmp(type, "vnc") == 0 ? sshhandler_vnc_thread : sshhandler_tunnel_thread;
    if (sshhandler_create_thread(&tunnel->worker_thread, body, tunnel) != 0) {
        SSHHANDLER_LOG(1, "could not start the worker of tid%u", tunnel->tid);
        sshhandler_otp_expired.store(tunnel); // the loop gives the tunnel up
    }
}

void install_protocol_actions() {
    sshhandler_mgt_actions actions;
    actions.send = [](const std::string &data) {
        return sshhandler_write_channel(sshhandler_mgt_channel, data.data(), data.size());
    };
    actions.bind = [](sshhandler_service *service) { sshhandler_mgt_bind(service); };
    actions.start_worker = start_worker;
    sshhandler_mgt_protocol_reset(std::move(actions));
}

// Stops every worker that still runs, waits for it (bounded), and only then takes its sockets.
// A worker that does not stop in time keeps its sockets: closing them could hit descriptor
// numbers that are reused by then.
void close_tunnels() {
    sshhandler_tunnel_reap_ended();
    for (auto *t = sshhandler_tunnel_next(nullptr); t; t = sshhandler_tunnel_next(t))
        if (sshhandler_thread_running(&t->worker_thread))
            sshhandler_end_thread(&t->worker_thread);
    sshhandler_tunnel *next = nullptr;
    for (auto *t = sshhandler_tunnel_next(nullptr); t; t = next) {
        next = sshhandler_tunnel_next(t);
        sshhandler_end_thread(&t->timer_thread);
        if (!sshhandler_end_thread_wait(&t->worker_thread, kWorkerStopLimitMs)) {
            SSHHANDLER_LOG(1, "worker of tid%u did not stop, leaving its sockets to it", t->tid);
            continue;
        }
        sshhandler_tunnel_close_client(t, false);
        sshhandler_close_entry(t->server_poll, false);
        // Multiplexed channels go with the session; nothing reads these records any more.
        t->channel = nullptr;
        sshhandler_tunnel_remove(t);
        sshhandler_tunnel_free(t);
    }
    sshhandler_tunnel_forget_ended();
    sshhandler_mgt_connecting.store(nullptr);
}

void close_listeners() {
    for (auto *s = sshhandler_service_next(nullptr); s; s = sshhandler_service_next(s))
        sshhandler_close_entry(s->listen_poll, false);
}

void teardown(ending how, UniqueFd fd) {
    close_tunnels();
    close_listeners();
    SSHHANDLER_LOG(2, "exiting management thread");
    SSHHANDLER_LOG(3, "free mgt channel");
    LIBSSH2_SESSION *session = sshhandler_mgt_session;
    SSHHANDLER_LOG(3, "disconnect mgt session");
    // The channel goes with the session, which also sends its close.
    sshhandler_mgt_channel = nullptr;
    SSHHANDLER_LOG(3, "free mgt session");
    const bool goodbye = session && how != ending::before_channel;
    if (session)
        sshhandler_ssh_release_session(session, fd.get(),
                                       how == ending::normal ? "exiting normally" : "exiting on error", goodbye);
    sshhandler_mgt_session = nullptr;
    sshhandler_mgt_socket.fd.store(-1);
    // Closing with the gateway's last bytes unread would send a reset, which can overtake the
    // disconnect: the gateway would see a cut connection instead of the session's end.
    if (goodbye)
        sshhandler_socket_linger_close(fd.get(), kGoodbyeLimitMs);
    fd.reset();
    SSHHANDLER_LOG(3, "end mgt thread");
    sshhandler_end_thread(&sshhandler_timer_thread);
}

// The start sequence up to the loop; the ending teardown has to use.
ending run(sshhandler_start_data_struct *start, UniqueFd &owner) {
    SSHHANDLER_LOG(2, "connecting socket");
    announce_step(start->proxy_host && start->proxy_port ? SSHHANDLER_STEP_PROXY : SSHHANDLER_STEP_TCP);
    owner.reset(sshhandler_connect_socket());
    const int fd = owner.get();
    if (fd < 0) {
        send_last_error();
        return ending::before_session;
    }
    sshhandler_mgt_socket.fd.store(fd);
    SSHHANDLER_LOG(2, "initialising ssh session");
    announce_step(SSHHANDLER_STEP_HANDSHAKE);
    if (sshhandler_ssh_init_session(&sshhandler_mgt_session, fd, sshhandler_seconds_to_ms(start->connect_timeout)) !=
        0) {
        send_last_error();
        return ending::failed;
    }
    SSHHANDLER_LOG(2, "checking fingerprint");
    announce_step(SSHHANDLER_STEP_HOSTKEY);
    if (sshhandler_ssh_check_fingerprint(sshhandler_mgt_session) != 0) {
        send_hostkey_mismatch(sshhandler_mgt_session);
        return ending::failed;
    }
    if (sshhandler_timer(&sshhandler_timer_thread, start->auth_timeout, sshhandler_timer_authentication_timeout,
                         nullptr) != 0) {
        sshhandler_callback(SSHHANDLER_ERR_INTERNAL, "internal thread error");
        return ending::failed;
    }
    SSHHANDLER_LOG(2, "authenticating");
    announce_step(SSHHANDLER_STEP_LOGIN);
    if (sshhandler_ssh_mgt_authenticate(sshhandler_mgt_session) != 0)
        return ending::failed;
    sshhandler_end_thread(&sshhandler_timer_thread);

    SSHHANDLER_LOG(2, "opening management channel and shell");
    LIBSSH2_SESSION *session = sshhandler_mgt_session;
    // Opening the channel is the last step of logging in: the gateway has as long for it.
    const int step_limit_ms = sshhandler_seconds_to_ms(start->auth_timeout);
    int rc = sshhandler_ssh_wait_until(session, fd, sshhandler_deadline_in(step_limit_ms), [&] {
        sshhandler_mgt_channel = libssh2_channel_open_ex(session, "session", 7, 65536, 32768, nullptr, 0);
        return sshhandler_mgt_channel ? 0 : libssh2_session_last_errno(session);
    });
    if (!sshhandler_mgt_channel) {
        sshhandler_ssh_report_step_failure(session, "channel", rc, SSHHANDLER_ERR_SERVICELIST,
                                           "error while opening control channel session with server");
        return ending::before_channel;
    }
    sshhandler_channel_register(sshhandler_mgt_channel, session);
    rc = sshhandler_ssh_wait_until(session, fd, sshhandler_deadline_in(step_limit_ms), [&] {
        return libssh2_channel_process_startup(sshhandler_mgt_channel, "shell", 5, nullptr, 0);
    });
    if (rc != 0) {
        sshhandler_ssh_report_step_failure(session, "shell", rc, SSHHANDLER_ERR_SERVICELIST,
                                           "error while opening control channel shell with server");
        return ending::failed;
    }
    if (sshhandler_timer(&sshhandler_timer_thread, start->servicelist_timeout, sshhandler_timer_servicelist_timeout,
                         nullptr) != 0) {
        sshhandler_callback(SSHHANDLER_ERR_INTERNAL, "internal thread error");
        return ending::failed;
    }
    sshhandler_service_clear();
    sshhandler_mgt_loop();
    return ending::normal;
}

} // namespace

void *sshhandler_mgt_thread_start(void *arg) {
    auto *start = static_cast<sshhandler_start_data_struct *>(arg);
    sshhandler_quit.store(false);
    sshhandler_reset_login_timeout();
    sshhandler_otp_expired.store(nullptr);
    sshhandler_mgt_connecting.store(nullptr);
    sshhandler_tunnels_reset_clients(false);
    sshhandler_mgt_session = nullptr;
    sshhandler_mgt_channel = nullptr;
    sshhandler_start_data.store(start, std::memory_order_release);
    sshhandler_command_posted_wake.store(stop_on_quit, std::memory_order_release);
    stop_on_quit(); // posted before the hook was in place
    install_protocol_actions();
    SSHHANDLER_LOG(1, "sshhandler v%s started", start->version ? start->version : "(null)");
    UniqueFd fd;
    ending how = ending::before_session;
    try {
        how = run(start, fd);
    } catch (...) {
        sshhandler_callback(SSHHANDLER_ERR_INTERNAL, "internal error");
    }
    teardown(how, std::move(fd));
    sshhandler_start_data.store(nullptr, std::memory_order_release);
    return nullptr;
}

// ---- starting the backend

int sshhandler_create(sshhandler_start_data_struct *start_data) {
    if (!start_data || sshhandler_library_init() != 0)
        return -1;
    // Refuse a second backend while one runs: they would share every global.
    if (sshhandler_running())
        return -1;
    auto *block = new (std::nothrow) sshhandler_command_struct();
    if (!block)
        return -1;
    sshhandler_start_data.store(nullptr, std::memory_order_release);
    // Earlier blocks stay allocated (see the header) and listed, so a reconnect leaks nothing. The
    // list is never destroyed: threads of earlier runs may outlive static destructors.
    static auto *every_block = new std::vector<sshhandler_command_struct *>();
    try {
        every_block->push_back(block);
    } catch (...) {
        delete block;
        return -1;
    }
    sshhandler_command = block;
    return sshhandler_create_thread(&sshhandler_mgt_thread, sshhandler_mgt_thread_start, start_data);
}

bool sshhandler_running() {
    return sshhandler_thread_running(&sshhandler_mgt_thread);
}

bool sshhandler_wait_ended(int timeout_ms) {
    return sshhandler_thread_wait(&sshhandler_mgt_thread, timeout_ms);
}
