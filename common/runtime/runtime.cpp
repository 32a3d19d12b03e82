// Start data, messages, the command block, last errors and small helpers.
#include "common/runtime/runtime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nettle/base64.h>
#include <new>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

std::atomic<sshhandler_start_data_struct *> sshhandler_start_data{nullptr};
sshhandler_command_struct *sshhandler_command = nullptr;
std::atomic<void (*)()> sshhandler_command_posted_wake{nullptr};
std::atomic<void (*)()> sshhandler_command_changed_wake{nullptr};
static std::atomic<void (*)()> command_watcher{nullptr};
sshhandler_thread_struct sshhandler_mgt_thread;
thread_local uint32_t sshhandler_last_error = 0;
thread_local char *sshhandler_last_error_text = nullptr;

const char *sshhandler_message_name(uint32_t type) {
    switch (type) {
    case SSHHANDLER_ERR_INTERNAL:
        return "SSHHANDLER_ERR_INTERNAL";
    case SSHHANDLER_ERR_CONNECT:
        return "SSHHANDLER_ERR_CONNECT";
    case SSHHANDLER_ERR_PROXY:
        return "SSHHANDLER_ERR_PROXY";
    case SSHHANDLER_ERR_HOSTKEY:
        return "SSHHANDLER_ERR_HOSTKEY";
    case SSHHANDLER_ERR_USER_TIMEOUT:
        return "SSHHANDLER_ERR_USER_TIMEOUT";
    case SSHHANDLER_ERR_SERVICELIST_TIMEOUT:
        return "SSHHANDLER_ERR_SERVICELIST_TIMEOUT";
    case SSHHANDLER_ERR_AUTH_REFUSED:
        return "SSHHANDLER_ERR_AUTH_REFUSED";
    case SSHHANDLER_ERR_AUTH_UNSUPPORTED:
        return "SSHHANDLER_ERR_AUTH_UNSUPPORTED";
    case SSHHANDLER_ERR_AUTH_FAILED:
        return "SSHHANDLER_ERR_AUTH_FAILED";
    case SSHHANDLER_ERR_AUTH_TIMEOUT:
        return "SSHHANDLER_ERR_AUTH_TIMEOUT";
    case SSHHANDLER_MSG_AUTH_CHALLENGE:
        return "SSHHANDLER_MSG_AUTH_CHALLENGE";
    case SSHHANDLER_ERR_SERVICELIST:
        return "SSHHANDLER_ERR_SERVICELIST";
    case SSHHANDLER_ERR_SERVICE_PARSE:
        return "SSHHANDLER_ERR_SERVICE_PARSE";
    case SSHHANDLER_ERR_UPDATE:
        return "SSHHANDLER_ERR_UPDATE";
    case SSHHANDLER_ERR_BIND:
        return "SSHHANDLER_ERR_BIND";
    case SSHHANDLER_MSG_SERVICELIST:
        return "SSHHANDLER_MSG_SERVICELIST";
    case SSHHANDLER_ERR_REMOTE_UNREACHABLE:
        return "SSHHANDLER_ERR_REMOTE_UNREACHABLE";
    case SSHHANDLER_ERR_REMOTE_DISCONNECTED:
        return "SSHHANDLER_ERR_REMOTE_DISCONNECTED";
    case SSHHANDLER_ERR_LOCAL_DISCONNECTED:
        return "SSHHANDLER_ERR_LOCAL_DISCONNECTED";
    case SSHHANDLER_ERR_VNC:
        return "SSHHANDLER_ERR_VNC";
    case SSHHANDLER_MSG_VNC_READY:
        return "SSHHANDLER_MSG_VNC_READY";
    case SSHHANDLER_MSG_VNC_RECT:
        return "SSHHANDLER_MSG_VNC_RECT";
    case SSHHANDLER_MSG_VNC_ENDED:
        return "SSHHANDLER_MSG_VNC_ENDED";
    case SSHHANDLER_MSG_VNC_CUT_TEXT:
        return "SSHHANDLER_MSG_VNC_CUT_TEXT";
    case SSHHANDLER_ERR_DISCONNECTED:
        return "SSHHANDLER_ERR_DISCONNECTED";
    case SSHHANDLER_MSG_CONNECT_STEP:
        return "SSHHANDLER_MSG_CONNECT_STEP";
    default:
        return nullptr;
    }
}

sshhandler_start_data_struct *sshhandler_start_data_init() {
    auto *start = new (std::nothrow) sshhandler_start_data_struct();
    SSHHANDLER_LOG(3, "init sshhandler start data");
    return start;
}

// ---- messages

sshhandler_callback_passover_struct *sshhandler_callback_passover_new(uint32_t type, const char *text,
                                                                      uint32_t data_len, const void *data) {
    auto *message =
        static_cast<sshhandler_callback_passover_struct *>(calloc(1, sizeof(sshhandler_callback_passover_struct)));
    if (!message)
        return nullptr;
    message->type = type;
    if (text) {
        message->text = strdup(text);
        if (!message->text) {
            free(message);
            return nullptr;
        }
        message->text_len = static_cast<uint32_t>(strlen(text));
    }
    message->data_len = data_len;
    if (data && data_len > 0) {
        message->data = static_cast<unsigned char *>(malloc(data_len));
        if (!message->data) {
            free(message->text);
            free(message);
            return nullptr;
        }
        memcpy(message->data, data, data_len);
    }
    return message;
}

void sshhandler_callback_passover_free(sshhandler_callback_passover_struct *message) {
    if (!message)
        return;
    free(message->data);
    free(message->text);
    free(message);
}

// Hands one finished record to the start data's callback.
static int deliver(uint32_t type, const char *text, uint32_t data_len, const void *data) {
    auto *start = sshhandler_start_data.load(std::memory_order_acquire);
    if (!start || !start->callback)
        return -1;
    auto *message = sshhandler_callback_passover_new(type, text, data_len, data);
    if (!message)
        return -1;
    SSHHANDLER_LOG(2, "sshhandler_callback %d / %s / %d", static_cast<int>(type),
                   message->text ? message->text : "(null)", static_cast<int>(message->data_len));
    return start->callback(message);
}

int sshhandler_callback_va(uint32_t type, uint32_t data_len, const void *data, const char *format, va_list args) {
    if (!sshhandler_start_data.load(std::memory_order_acquire))
        return -1;
    char *text = nullptr;
    if (format && sshhandler_vasprintf(&text, format, args) < 0)
        return -1;
    int r = deliver(type, text, data_len, data);
    free(text);
    return r;
}

int sshhandler_callback(uint32_t type, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int r = sshhandler_callback_va(type, 0, nullptr, format, args);
    va_end(args);
    return r;
}

int sshhandler_callback_notext(uint32_t type) {
    return deliver(type, nullptr, 0, nullptr);
}

int sshhandler_callback_data(uint32_t type, uint32_t data_len, const void *data) {
    return deliver(type, nullptr, data_len, data);
}

// ---- command block

void sshhandler_command_set(uint32_t state, uint32_t command, void *data) {
    auto *block = sshhandler_command;
    if (!block)
        return;
    block->data.store(data, std::memory_order_relaxed);
    block->command.store(command, std::memory_order_relaxed);
    block->state.store(state, std::memory_order_release);
    if (state == SSHHANDLER_CMDSTATE_POSTED)
        if (auto wake = sshhandler_command_posted_wake.load(std::memory_order_acquire))
            wake();
    if (auto wake = sshhandler_command_changed_wake.load(std::memory_order_acquire))
        wake();
    if (auto watcher = command_watcher.load(std::memory_order_acquire))
        watcher();
}

void sshhandler_command_watch(void (*watcher)()) {
    command_watcher.store(watcher, std::memory_order_release);
}

void sshhandler_command_reset() {
    sshhandler_command_set(SSHHANDLER_CMDSTATE_IDLE, 0, nullptr);
}

int sshhandler_command_post_if_idle(uint32_t state, uint32_t command, void *data) {
    static std::mutex post_mutex;
    std::lock_guard<std::mutex> lock(post_mutex);
    if (sshhandler_command && sshhandler_command_state() != SSHHANDLER_CMDSTATE_IDLE)
        return 0;
    sshhandler_command_set(state, command, data);
    return 1;
}

uint32_t sshhandler_command_state() {
    auto *block = sshhandler_command;
    return block ? block->state.load(std::memory_order_acquire) : SSHHANDLER_CMDSTATE_IDLE;
}

// ---- last errors

namespace {

// Frees the calling thread's last-error text when the thread ends; armed by the first record.
struct LastErrorOwner {
    bool armed = false;
    ~LastErrorOwner() {
        free(sshhandler_last_error_text);
        sshhandler_last_error_text = nullptr;
    }
};
thread_local LastErrorOwner last_error_owner;

} // namespace

void sshhandler_set_last_error(uint32_t code, const char *format, ...) {
    last_error_owner.armed = true;
    free(sshhandler_last_error_text);
    sshhandler_last_error_text = nullptr;
    va_list args;
    va_start(args, format);
    sshhandler_vasprintf(&sshhandler_last_error_text, format, args);
    va_end(args);
    sshhandler_last_error = code;
    SSHHANDLER_LOG(2, "setting (mgt) last error to: %d / %s", static_cast<int>(code),
                   sshhandler_last_error_text ? sshhandler_last_error_text : "(null)");
}

void sshhandler_tun_set_last_error(sshhandler_tunnel *tunnel, int32_t code, const char *format, ...) {
    if (!tunnel)
        return;
    free(tunnel->last_error_text);
    tunnel->last_error_text = nullptr;
    va_list args;
    va_start(args, format);
    sshhandler_vasprintf(&tunnel->last_error_text, format, args);
    va_end(args);
    tunnel->last_error_code = code;
    SSHHANDLER_LOG(2, "setting (%s) last error to: %d / %s",
                   tunnel->service && tunnel->service->name ? tunnel->service->name : "(null)", code,
                   tunnel->last_error_text ? tunnel->last_error_text : "(null)");
}

// ---- helpers

int sshhandler_vasprintf(char **out, const char *format, va_list args) {
    *out = nullptr;
    if (!format)
        return -1;
    char *text = nullptr;
    int len = vasprintf(&text, format, args);
    if (len < 0)
        return -1;
    *out = text;
    return len;
}

int sshhandler_asprintf(char **out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int len = sshhandler_vasprintf(out, format, args);
    va_end(args);
    return len;
}

char *sshhandler_bin_to_base64(const unsigned char *bytes, size_t length) {
    char *out = static_cast<char *>(malloc(BASE64_ENCODE_RAW_LENGTH(length) + 1));
    if (!out)
        return nullptr;
    base64_encode_raw(out, length, bytes);
    out[BASE64_ENCODE_RAW_LENGTH(length)] = '\0';
    return out;
}

UniqueFd sshhandler_take_fd(sshhandler_poll_entry &entry) {
    return UniqueFd(entry.fd.exchange(-1));
}

void sshhandler_close_entry(sshhandler_poll_entry &entry, bool shutdown_first) {
    UniqueFd fd = sshhandler_take_fd(entry);
    if (!fd)
        return;
    if (shutdown_first)
        shutdown(fd.get(), SHUT_RDWR);
    SSHHANDLER_LOG(1, "closesocket %d", fd.get());
}

int sshhandler_mgt_wake_fd() {
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void sshhandler_mgt_loop_wake() {
    uint64_t one = 1;
    ssize_t ignored = write(sshhandler_mgt_wake_fd(), &one, sizeof one);
    (void)ignored;
}

bool sshhandler_would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS;
}

// ---- start

int sshhandler_library_init() {
    static const int result = libssh2_init(0) == 0 ? 0 : -1;
    return result;
}
