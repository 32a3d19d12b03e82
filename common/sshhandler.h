#pragma once
// The backend's public interface: the start data, the message record and its types, the command
// block, thread records, the service list and the tunnel records that the user interface reads.
//
// The backend is plain C++ with no Qt. It runs on threads of its own and talks to the user
// interface in three ways only: the start data given to sshhandler_create(), one
// sshhandler_callback_passover_struct per event handed to the start data's callback (on the
// backend thread that produced it), and the one command block `sshhandler_command`.
//
// One backend runs per process. Texts are zero-terminated; "none" is a null pointer.

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <poll.h>

#include <libssh2.h>

#define SSHHANDLER_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// ---------------------------------------------------------------------------------------------
// Message types. The same numbers serve as last-error codes.

inline constexpr uint32_t SSHHANDLER_ERR_INTERNAL = 5;
inline constexpr uint32_t SSHHANDLER_ERR_CONNECT = 200;
inline constexpr uint32_t SSHHANDLER_ERR_PROXY = 202;
inline constexpr uint32_t SSHHANDLER_ERR_HOSTKEY = 203;
inline constexpr uint32_t SSHHANDLER_ERR_USER_TIMEOUT = 211;
inline constexpr uint32_t SSHHANDLER_ERR_SERVICELIST_TIMEOUT = 212;
inline constexpr uint32_t SSHHANDLER_ERR_AUTH_REFUSED = 250;
inline constexpr uint32_t SSHHANDLER_ERR_AUTH_UNSUPPORTED = 251;
inline constexpr uint32_t SSHHANDLER_ERR_AUTH_FAILED = 253;
inline constexpr uint32_t SSHHANDLER_ERR_AUTH_TIMEOUT = 256;
inline constexpr uint32_t SSHHANDLER_MSG_AUTH_CHALLENGE = 257;
inline constexpr uint32_t SSHHANDLER_ERR_SERVICELIST = 300;
inline constexpr uint32_t SSHHANDLER_ERR_SERVICE_PARSE = 301;
inline constexpr uint32_t SSHHANDLER_ERR_UPDATE = 302;
inline constexpr uint32_t SSHHANDLER_ERR_BIND = 401;
inline constexpr uint32_t SSHHANDLER_MSG_SERVICELIST = 502;
inline constexpr uint32_t SSHHANDLER_ERR_REMOTE_UNREACHABLE = 600;
inline constexpr uint32_t SSHHANDLER_ERR_REMOTE_DISCONNECTED = 601;
inline constexpr uint32_t SSHHANDLER_ERR_LOCAL_DISCONNECTED = 602;
inline constexpr uint32_t SSHHANDLER_ERR_VNC = 801;
inline constexpr uint32_t SSHHANDLER_MSG_VNC_READY = 802;
inline constexpr uint32_t SSHHANDLER_MSG_VNC_RECT = 805;
// A VNC worker ended; text: why (its last error, or none); data: its sshhandler_vnc_worker_ref.
inline constexpr uint32_t SSHHANDLER_MSG_VNC_ENDED = 806;
// A VNC server's clipboard text (ServerCutText); data: the worker's sshhandler_vnc_worker_ref,
// then the text's bytes (Latin-1, not terminated).
inline constexpr uint32_t SSHHANDLER_MSG_VNC_CUT_TEXT = 807;
inline constexpr uint32_t SSHHANDLER_ERR_DISCONNECTED = 99999999;

// Information, not an error: the management thread begins a step of connecting; the text is one
// of the step names below. Sent before each step, so a user interface can say what it waits for.
inline constexpr uint32_t SSHHANDLER_MSG_CONNECT_STEP = 100;
inline constexpr const char *SSHHANDLER_STEP_PROXY = "proxy";         // TCP to the proxy and CONNECT
inline constexpr const char *SSHHANDLER_STEP_TCP = "tcp";             // TCP straight to the gateway
inline constexpr const char *SSHHANDLER_STEP_HANDSHAKE = "handshake"; // the SSH key exchange
inline constexpr const char *SSHHANDLER_STEP_HOSTKEY = "hostkey";     // the pinned fingerprint
inline constexpr const char *SSHHANDLER_STEP_LOGIN = "login";         // up to the challenge

// The constant's name ("SSHHANDLER_ERR_CONNECT") for a message type, or none for an unknown one.
const char *sshhandler_message_name(uint32_t type);

// ---------------------------------------------------------------------------------------------
// Start data.

struct sshhandler_callback_passover_struct;
class RfbDecoder; // common/rfb/decode/rfb_decode.h: a VNC worker's decoder

struct sshhandler_start_data_struct {
    int32_t reserved0 = 0;
    int32_t loglevel = 0;                             // 0 (nothing) to 5 (everything)
    const char *logfile = nullptr;                    // every log line is appended here
    void (*log_function)(const char *line) = nullptr; // used when logfile is unset
    int32_t connect_timeout = 10;                     // s
    int32_t auth_timeout = 10;                        // s
    int32_t user_timeout = 1200;                      // the challenge is polled user_timeout * 2000 times, 1 ms apart
    int32_t proxy_timeout = 5;                        // s, per socket step of the proxy handshake
    int32_t servicelist_timeout = 30;                 // s
    int32_t tunnel_timeout = 10;                      // s
    int32_t otp_timeout = 5;                          // s
    int32_t keepalive_interval = 15;                  // s between probes of a silent gateway; 0: 15
    const char *auth_type = nullptr;                  // "kormila", "pwd" or "key"
    const char *reserved1 = nullptr;
    const char *host = nullptr;
    const char *port = nullptr;
    const char *user = nullptr;
    const char *password = nullptr; // read only by the ICA launcher
    const char *domain = nullptr;   // read only by the ICA launcher
    const char *proxy_host = nullptr;
    const char *proxy_port = nullptr;
    const char *proxy_user = nullptr;
    const char *proxy_password = nullptr;
    const char *hostkey_hash = nullptr; // "aa:bb:..." (47 characters) or "SHA256:..." (OpenSSH form)
    const char *version = nullptr;      // "major.minor.patch"
    int32_t os_id = 0;
    const char *os_name = nullptr; // filled in by the backend at greeting time when unset
    int (*callback)(sshhandler_callback_passover_struct *message) = nullptr;
};

// A fresh record with the defaults above (allocated with new; release with delete), or none.
sshhandler_start_data_struct *sshhandler_start_data_init();

// The running backend's start data; none while no management thread runs.
extern std::atomic<sshhandler_start_data_struct *> sshhandler_start_data;

// ---------------------------------------------------------------------------------------------
// Messages to the user interface.

struct sshhandler_callback_passover_struct {
    uint32_t type = 0;
    uint32_t text_len = 0; // bytes of text without the terminating zero
    char *text = nullptr;  // own copy, or none
    uint32_t data_len = 0;
    unsigned char *data = nullptr; // own copy, or none
    int32_t reserved = 0;
};

// Frees data, then text, then the record. Accepts none.
void sshhandler_callback_passover_free(sshhandler_callback_passover_struct *message);

// ---------------------------------------------------------------------------------------------
// The command block. Whoever writes stores data and command first and state last (release);
// the reader loads state first (acquire) and touches data only after it saw the state it waits for.

inline constexpr uint32_t SSHHANDLER_CMDSTATE_IDLE = 0;
inline constexpr uint32_t SSHHANDLER_CMDSTATE_WAITING = 1;
inline constexpr uint32_t SSHHANDLER_CMDSTATE_POSTED = 2;

inline constexpr uint32_t SSHHANDLER_CMD_AUTH_RESPONSE = 1;
inline constexpr uint32_t SSHHANDLER_CMD_BIND = 2;
inline constexpr uint32_t SSHHANDLER_CMD_QUIT = 3;
inline constexpr uint32_t SSHHANDLER_CMD_VNC_RECT = 805;

struct sshhandler_command_struct {
    std::atomic<uint32_t> state{SSHHANDLER_CMDSTATE_IDLE};
    std::atomic<uint32_t> command{0};
    std::atomic<void *> data{nullptr};
};

// Allocated zero-filled by sshhandler_create(); earlier blocks are kept (never freed), so a
// thread of an earlier run never touches freed memory.
extern sshhandler_command_struct *sshhandler_command;

// Stores data and command, then state (release).
void sshhandler_command_set(uint32_t state, uint32_t command, void *data);
// Back to IDLE with command 0 and data none.
void sshhandler_command_reset();
// Posts as sshhandler_command_set does, but only into an idle block, tested and written under
// one lock with every other such post (VNC workers hand rectangles over this way): a command
// posted meanwhile is never overwritten. 1 when posted (also when no block exists: that takes
// every post, as sshhandler_command_set does), 0 when the block was busy.
int sshhandler_command_post_if_idle(uint32_t state, uint32_t command, void *data);
// Has watcher() called after every state change of the block, on the thread that made it, so a
// user interface that waits for the backend to take a command wakes at once instead of polling.
// The watcher must be quick and safe on any thread. None stops the calls.
void sshhandler_command_watch(void (*watcher)());
// Acquire load of state; IDLE when no block exists.
uint32_t sshhandler_command_state();

// ---------------------------------------------------------------------------------------------
// Threads. A thread record's thread is asked to stop cooperatively: it stops at its next
// cancellation point (sshhandler_sleep_ms, sshhandler_poll, sshhandler_cancel_requested).

inline constexpr uint64_t SSHHANDLER_NO_THREAD = UINT64_MAX;

struct sshhandler_thread_control; // shared by the record and its thread

struct sshhandler_thread_struct {
    std::atomic<uint64_t> thread{SSHHANDLER_NO_THREAD}; // the thread's id; all ones while none
    void *(*function)(void *) = nullptr;
    void *argument = nullptr;
    std::shared_ptr<sshhandler_thread_control> control;
};

// The functions that start, stop and wait for threads are the backend's own (common/runtime/runtime.h).

// ---------------------------------------------------------------------------------------------
// Logging.

// Log level of the running backend (0 when none runs).
int sshhandler_loglevel();
// One line "thread N - text"; callers test the level first (SSHHANDLER_LOG does).
void sshhandler_log(const char *format, ...) SSHHANDLER_PRINTF(1, 2);
void sshhandler_log_called(const char *name);
// Opens a log file for appending (created 0600 when missing): only a regular file of this user
// with one link, never through a symbolic link and never waiting (a FIFO planted in a shared
// folder would hang the writer). The descriptor, or -1 when the file must not be used.
int sshhandler_log_open(const char *path);

#define SSHHANDLER_LOG(level, ...)                                                                                     \
    do {                                                                                                               \
        if (sshhandler_loglevel() >= (level))                                                                          \
            sshhandler_log(__VA_ARGS__);                                                                               \
    } while (0)
#define SSHHANDLER_LOG_CALLED()                                                                                        \
    do {                                                                                                               \
        if (sshhandler_loglevel() >= 4)                                                                                \
            sshhandler_log_called(__func__);                                                                           \
    } while (0)

// ---------------------------------------------------------------------------------------------
// Poll entries shared between threads: the descriptor is atomic, the events are not.

struct sshhandler_poll_entry {
    std::atomic<int> fd{-1};
    short events = POLLIN | POLLPRI | POLLERR;
    short revents = 0;
};

// ---------------------------------------------------------------------------------------------
// Services (one per entry of the gateway's service list).

struct sshhandler_service {
    sshhandler_service *next = nullptr;
    char *type = nullptr;
    char *remote_ip = nullptr;
    uint32_t remote_port = 0;
    uint32_t local_port = 0;                  // 0: any free port
    std::atomic<uint32_t> real_local_port{0}; // the port listened on (written by the management thread)
    char *name = nullptr;
    int32_t reserved = -1;
    char *entry = nullptr;     // the whole entry as received
    void *ui_handle = nullptr; // the user interface's own pointer
    sshhandler_poll_entry listen_poll;
};

// Head of the service list; records are never released while the process runs.
extern sshhandler_service *sshhandler_services;

// Given none, the first record; else the next one.
sshhandler_service *sshhandler_service_next(sshhandler_service *service);
// Value of the first parameter whose key begins with key (malloc; release with free), or none.
char *sshhandler_service_parm(const sshhandler_service *service, const char *key);
// 1 when such a parameter exists, whatever its value.
int sshhandler_service_bool(const sshhandler_service *service, const char *key);
// Its leading decimal number (0 without digits), or -65535 when absent.
int sshhandler_service_int(const sshhandler_service *service, const char *key);

// ---------------------------------------------------------------------------------------------
// Tunnels (one per forwarded local connection). The VNC fields are what message 805 hands over.

struct sshhandler_vnc_pixel_format {
    uint8_t bits_per_pixel = 0;
    uint8_t depth = 0;
    uint8_t big_endian = 0;
    uint8_t true_colour = 0;
    uint16_t red_max = 0;
    uint16_t green_max = 0;
    uint16_t blue_max = 0;
    uint8_t red_shift = 0;
    uint8_t green_shift = 0;
    uint8_t blue_shift = 0;
    uint8_t padding[3] = {0, 0, 0};
};

struct sshhandler_vnc_server_init {
    uint16_t width = 0;
    uint16_t height = 0;
    sshhandler_vnc_pixel_format format;
    uint32_t name_length = 0;
    uint8_t *name = nullptr; // exactly name_length bytes, not terminated
};

// A VNC worker decodes every rectangle whatever its encoding, so a handed-over rectangle is always
// one of (common/rfb/vnc_decode.h has the details):
//   encoding 0: pixels, width * height * 4 bytes, whatever encoding the server used;
//   encoding -239: the cursor shape, x and y its hotspot, premultiplied 0xAARRGGBB pixels
//     (0 x 0 and no data: no cursor);
//   encoding -223: the framebuffer's new size in width and height, black pixels (vnc_server_init
//     has the new size too).
inline constexpr int32_t SSHHANDLER_VNC_RECT_PIXELS = 0;
inline constexpr int32_t SSHHANDLER_VNC_RECT_CURSOR = -239;
inline constexpr int32_t SSHHANDLER_VNC_RECT_RESIZE = -223;
struct sshhandler_vnc_rect {
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    int32_t encoding = 0;
    uint8_t *data = nullptr; // width * height * 4 bytes
};

// Which worker a message 806 is about: the local client's TCP port is the port of the client's own
// end of the connection that started the worker (getsockname on the client's socket).
struct sshhandler_vnc_worker_ref {
    uint32_t tid = 0;
    uint16_t client_port = 0;
    uint16_t reserved = 0;
};

struct sshhandler_tunnel {
    std::atomic<sshhandler_tunnel *> next{nullptr};
    sshhandler_service *service = nullptr;
    RfbDecoder *vnc_decoder = nullptr; // a VNC worker's, while its RFB client runs
    sshhandler_poll_entry server_poll; // own gateway socket (separate tunnels)
    sshhandler_poll_entry local_poll;  // accepted local client socket
    LIBSSH2_SESSION *session = nullptr;
    LIBSSH2_CHANNEL *channel = nullptr;
    sshhandler_thread_struct worker_thread;
    char *otp = nullptr;
    std::atomic<int32_t> state{0}; // -1 multiplexed, 0 separate and connecting, 1 separate and relaying
    int32_t last_error_code = -1;
    char *last_error_text = nullptr;
    uint32_t tid = 0;
    uint8_t *vnc_client_init = nullptr;
    sshhandler_vnc_server_init *vnc_server_init = nullptr;
    sshhandler_vnc_rect *vnc_rect = nullptr;
    uint16_t vnc_client_port = 0; // the local client's port (its end), set before the worker's first message
    sshhandler_thread_struct timer_thread;
};

// The local connections the backend holds now (the records in the tunnel list); any thread.
int sshhandler_tunnel_count();

// ---------------------------------------------------------------------------------------------
// Input for a VNC desktop, on a path of its own beside the command block: the user interface
// puts RFB client messages for the worker of the tunnel with this tid (tunnel->tid, as handed
// over with 805, or sshhandler_vnc_worker_ref::tid), which wakes at once and sends them. Any
// thread. 0, or -1 when no such worker is in its message loop or its queue is full.

// Input that waits for one worker is bounded; what would pass the bound is refused.
inline constexpr size_t SSHHANDLER_VNC_INPUT_LIMIT = 1u << 20; // bytes
// Longest clipboard text carried either way; a longer one from a server is skipped.
inline constexpr size_t SSHHANDLER_VNC_MAX_CUT_TEXT = 1u << 20; // bytes

// KeyEvent: an X keysym pressed (down 1) or released (down 0).
int sshhandler_vnc_key(uint32_t tid, uint32_t keysym, int down);
// PointerEvent at framebuffer pixel (x, y); buttons: bit 0 left, 1 middle, 2 right, 3 and 4 the
// wheel up and down, 5 and 6 the wheel left and right.
int sshhandler_vnc_pointer(uint32_t tid, uint8_t buttons, uint16_t x, uint16_t y);
// ClientCutText: the desktop's clipboard as Latin-1 text, at most SSHHANDLER_VNC_MAX_CUT_TEXT bytes.
int sshhandler_vnc_cut_text(uint32_t tid, const char *latin1, size_t length);

// Picture quality: automatic (JPEG while the measured link is slow, lossless on a fast one),
// lossless, or JPEG of quality 0 (smallest) to 9 (best).
inline constexpr int SSHHANDLER_VNC_QUALITY_AUTOMATIC = -2;
inline constexpr int SSHHANDLER_VNC_QUALITY_LOSSLESS = -1;
// The worker asks its server for the quality from now on (SetEncodings, once its first update is
// complete). -1 also for a quality outside -2 to 9.
int sshhandler_vnc_quality(uint32_t tid, int quality);

// ---------------------------------------------------------------------------------------------
// A VNC viewer of the application's own for a relayed VNC service (one the external viewers
// would get): a backend thread speaks RFB over server, a connection to the service's local port
// that the caller made, exactly as a VNC worker does over its channel: messages 802, 805, 806
// (client_port names it) and 807, and the input path by the tid its 805 hand-overs show. control
// is the thread's end of a socket pair whose other end the caller keeps: closing that ends the
// thread. When the server asks for VNC authentication, the thread writes the byte
// SSHHANDLER_VNC_VIEW_PASSWORD_WANTED to control and waits for the answer: one length byte (at
// most 8) and the password; a desktop that needs none is taken without one. Takes both
// descriptors (closed also on failure). 0, or -1 when no thread could be started.
inline constexpr unsigned char SSHHANDLER_VNC_VIEW_PASSWORD_WANTED = 'P';
inline constexpr size_t SSHHANDLER_VNC_VIEW_PASSWORD_MAX = 8; // bytes
int sshhandler_vnc_view_start(const sshhandler_service *service, int server, int control, uint16_t client_port);

// ---------------------------------------------------------------------------------------------
// Starting the backend.

// libssh2_init, once per process; call it before starting any thread (sshhandler_create calls
// it too). 0 or -1.
int sshhandler_library_init();

// Starts the management thread with the start data (which must outlive the run). 0 or -1.
// Only one backend runs at a time: call it again only after the previous management thread ended.
int sshhandler_create(sshhandler_start_data_struct *start_data);

// True while the management thread runs.
bool sshhandler_running();
// Waits up to timeout_ms for the management thread to end; true when it has.
bool sshhandler_wait_ended(int timeout_ms);

// The encodings VNC workers ask for from their next SetEncodings on: the preferred one first (an
// RFB encoding number: 7 Tight, the default; 16 ZRLE; 5 Hextile; 2 RRE; 0 raw only), the
// quality (SSHHANDLER_VNC_QUALITY_LOSSLESS, the default; SSHHANDLER_VNC_QUALITY_AUTOMATIC; or the
// JPEG quality 0 to 9 for Tight), which workers start with until sshhandler_vnc_quality changes
// it, and the compression level 0 to 9 (-1, the default: the server's). Any thread.
void sshhandler_vnc_set_encoding_preference(int32_t preferred, int quality, int compress_level);
