#include "clients/cli/cli_app.h"

#include "clients/cli/message_json.h"
#include "clients/cli/snapshot.h"
#include "clients/core/config/bundle.h"
#include "clients/core/config/resconf.h"
#include "clients/core/config/start_data.h"
#include "clients/core/layout/vnc_view_geometry.h"
#include "clients/core/session/vnc_handover.h"
#include "common/sshhandler.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <getopt.h>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace cli {

namespace {

// How long the user interface lets the backend take a posted command: the 601 tests 10 ms apart
// of the service window, as one deadline. The command block's watcher wakes the wait at once.
constexpr auto kCommandWaitLimit = std::chrono::milliseconds(601 * 10);
// Idle blocks that a bind may find taken by a VNC worker before it gives up.
constexpr int kPostAttempts = 100;
// How long the CLI lets the backend close the session before it exits.
constexpr int kShutdownWaitMs = 5000;

using Clock = std::chrono::steady_clock;

// What the main thread waits for: backend messages and input lines (queued), and events that
// only need a look (a change of the command block, the end of the backend; counted), each pushed
// by the thread it happened on. The main thread sleeps until one comes or its deadline passes,
// never on an interval.
class Inbox {
public:
    struct Item {
        sshhandler_callback_passover_struct *message = nullptr; // a message, or
        std::optional<std::string> line;                        // an input line (none: end of input)
        bool isInput = false;
    };

    void pushMessage(sshhandler_callback_passover_struct *message) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(message);
        }
        m_changed.notify_all();
    }
    void pushInput(std::optional<std::string> line) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_input.push_back(std::move(line));
        }
        m_changed.notify_all();
    }
    void pushNotice() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_notices;
        }
        m_changed.notify_all();
    }
    // Notices so far; a wait given this count ends at the next one.
    uint64_t notices() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notices;
    }

    // Waits without limit for a message or an input line; a message comes first.
    Item next() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_messages.empty() || !m_input.empty(); });
        return takeLocked();
    }
    // Waits until a message is there or a notice came after `seenNotices`, at most until the
    // deadline. A message, or none (a notice, or the deadline passed).
    std::optional<Item> nextMessage(uint64_t seenNotices, Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_until(lock, deadline, [&] { return !m_messages.empty() || m_notices != seenNotices; });
        if (m_messages.empty())
            return std::nullopt;
        return takeLocked();
    }

private:
    Item takeLocked() {
        Item item;
        if (!m_messages.empty()) {
            item.message = m_messages.front();
            m_messages.pop_front();
        } else {
            item.line = std::move(m_input.front());
            m_input.pop_front();
            item.isInput = true;
        }
        return item;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<sshhandler_callback_passover_struct *> m_messages;
    std::deque<std::optional<std::string>> m_input; // none: end of input
    uint64_t m_notices = 0;
};

Inbox inbox;

int backendCallback(sshhandler_callback_passover_struct *message) {
    inbox.pushMessage(message);
    return 0;
}

void commandBlockChanged() {
    inbox.pushNotice();
}

void printLine(const nlohmann::ordered_json &object) {
    std::string line = toLine(object);
    line.push_back('\n');
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nobody reads any more
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void readInput() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        inbox.pushInput(line);
    }
    inbox.pushInput(std::nullopt);
}

class App {
public:
    [[noreturn]] void serve() {
        for (;;) {
            Inbox::Item item = inbox.next();
            if (!item.isInput)
                handleMessage(item.message);
            else if (!item.line)
                endOfInput();
            else
                handleInput(*item.line);
        }
    }

private:
    void handleMessage(sshhandler_callback_passover_struct *message) {
        const uint32_t type = message->type;
        if (type == SSHHANDLER_MSG_CONNECT_STEP) {
            // Progress is for the desktop's connecting window; scripts read the outcome.
            sshhandler_callback_passover_free(message);
            return;
        }
        nlohmann::ordered_json object = messageJson(*message);
        if (type == SSHHANDLER_MSG_VNC_ENDED)
            vncEnded(*message);
        sshhandler_callback_passover_free(message);
        m_heardOutcome = true;
        // A failure decides the exit status even when quit or the end of input came first.
        if (endsSession(type))
            m_failed = true;
        if (m_ending) {
            printLine(object);
            return;
        }
        if (type == SSHHANDLER_MSG_AUTH_CHALLENGE) {
            auto *block = sshhandler_command;
            const char *code = block ? static_cast<const char *>(block->data.load(std::memory_order_acquire)) : nullptr;
            object["flicker"] = code ? nlohmann::ordered_json(code) : nlohmann::ordered_json(nullptr);
            m_challengeWaiting = true;
        } else if (type == SSHHANDLER_MSG_SERVICELIST) {
            object["services"] = serviceListJson();
            m_haveServiceList = true;
        } else if (type == SSHHANDLER_MSG_VNC_RECT) {
            handOverRect(object);
        }
        printLine(object);
        for (const auto &line : m_afterMessage)
            printLine(line);
        m_afterMessage.clear();
        if (type == SSHHANDLER_ERR_DISCONNECTED)
            finish(EXIT_SESSION_OK);
        if (endsSession(type))
            finish(EXIT_SESSION_FAILED);
        if (m_quitWhenHeard)
            quit();
    }

    // Input that ends while the connection is still being made (a script with no input, a gateway
    // that is down) must not quit before the attempt has an outcome: the status would say success.
    void endOfInput() {
        if (m_heardOutcome)
            quit();
        m_quitWhenHeard = true;
    }

    // The VNC worker waits until the rectangle in the command block is released.
    void handOverRect(nlohmann::ordered_json &object) {
        auto *tunnel = vnc_handed_over_tunnel();
        if (tunnel && tunnel->vnc_rect) {
            object["rect"] = rectJson(*tunnel->vnc_rect);
            object["tid"] = tunnel->tid; // for "quality TID ..."
        }
        std::vector<std::string> failures;
        if (tunnel)
            for (auto snapshot = m_snapshots.begin(); snapshot != m_snapshots.end();) {
                std::string error;
                if ((*snapshot)->isMine(*tunnel) && !(*snapshot)->add(*tunnel, &error)) {
                    failures.push_back(snapshotFailure(**snapshot, error));
                    snapshot = m_snapshots.erase(snapshot);
                } else {
                    ++snapshot;
                }
            }
        vnc_release_rect();
        for (const std::string &failure : failures)
            m_afterMessage.push_back(errorJson(failure));
        for (auto snapshot = m_snapshots.begin(); snapshot != m_snapshots.end();) {
            if (!(*snapshot)->complete()) {
                ++snapshot;
                continue;
            }
            std::string error;
            if ((*snapshot)->finish(&error))
                m_afterMessage.push_back(snapshotJson((*snapshot)->service()->name ? (*snapshot)->service()->name : "",
                                                      (*snapshot)->file(), (*snapshot)->width(),
                                                      (*snapshot)->height()));
            else
                m_afterMessage.push_back(errorJson(snapshotFailure(**snapshot, error)));
            snapshot = m_snapshots.erase(snapshot);
        }
    }

    static std::string snapshotFailure(const VncSnapshot &snapshot, const std::string &why) {
        return "snapshot of " + std::string(snapshot.service()->name ? snapshot.service()->name : "") +
               " failed: " + why;
    }

    // A worker of a snapshot that ended before the picture was complete.
    void vncEnded(const sshhandler_callback_passover_struct &message) {
        sshhandler_vnc_worker_ref ref;
        if (!message.data || message.data_len < sizeof ref)
            return;
        memcpy(&ref, message.data, sizeof ref);
        for (auto snapshot = m_snapshots.begin(); snapshot != m_snapshots.end(); ++snapshot)
            if ((*snapshot)->clientPort() == ref.client_port) {
                m_afterMessage.push_back(errorJson(
                    snapshotFailure(**snapshot, message.text && message.text[0] ? message.text : "the desktop ended")));
                m_snapshots.erase(snapshot);
                return;
            }
    }

    void handleInput(const std::string &line) {
        // No token shows "quit": it ends the run at every step, the challenge included.
        if (line == "quit")
            quit();
        if (m_challengeWaiting) {
            answerChallenge(line);
            return;
        }
        if (line.rfind("open ", 0) == 0) {
            open(line.substr(5));
        } else if (line.rfind("snapshot ", 0) == 0) {
            snapshot(line.substr(9));
        } else if (line.rfind("quality ", 0) == 0) {
            quality(line.substr(8));
        } else if (!line.empty()) {
            printLine(errorJson("unknown command: " + line));
        }
    }

    // Hands the response over as the authentication window does: the flicker code is released,
    // a copy of the typed text goes into the block, then the state says it is there.
    void answerChallenge(const std::string &response) {
        m_challengeWaiting = false;
        auto *block = sshhandler_command;
        if (!block || block->state.load(std::memory_order_acquire) != SSHHANDLER_CMDSTATE_WAITING ||
            block->command.load(std::memory_order_acquire) != SSHHANDLER_CMD_AUTH_RESPONSE)
            return;
        char *copy = strdup(response.c_str());
        if (!copy)
            return;
        free(block->data.exchange(nullptr, std::memory_order_acq_rel));
        sshhandler_command_set(SSHHANDLER_CMDSTATE_POSTED, SSHHANDLER_CMD_AUTH_RESPONSE, copy);
    }

    // Waits, still handling messages, until the command block is idle again. False on timeout.
    bool waitForIdle() {
        const auto deadline = Clock::now() + kCommandWaitLimit;
        for (;;) {
            // Counted before the test, so a change right after it still ends the wait below.
            const uint64_t seen = inbox.notices();
            if (sshhandler_command_state() == SSHHANDLER_CMDSTATE_IDLE) {
                // What the backend sent before it released the block (a bind's 401) is printed
                // before anything the caller prints about the command's outcome.
                while (auto item = inbox.nextMessage(inbox.notices(), Clock::now()))
                    handleMessage(item->message);
                return true;
            }
            if (Clock::now() >= deadline)
                return false;
            if (auto item = inbox.nextMessage(seen, deadline))
                handleMessage(item->message);
        }
    }

    // "TID auto|lossless|0-9": the picture quality of that VNC worker's desktop.
    void quality(const std::string &arguments) {
        std::istringstream in(arguments);
        uint32_t tid = 0;
        std::string setting, rest;
        int value = SSHHANDLER_VNC_QUALITY_LOSSLESS;
        const bool read = static_cast<bool>(in >> tid >> setting) && !(in >> rest);
        if (setting == "auto")
            value = SSHHANDLER_VNC_QUALITY_AUTOMATIC;
        else if (setting.size() == 1 && setting[0] >= '0' && setting[0] <= '9')
            value = setting[0] - '0';
        else if (setting != "lossless")
            value = SSHHANDLER_VNC_QUALITY_AUTOMATIC - 1;
        if (!read || sshhandler_vnc_quality(tid, value) != 0)
            printLine(errorJson("cannot set the quality: " + arguments));
    }

    void open(const std::string &name) {
        if (sshhandler_service *service = listeningService(name))
            printLine(openedJson(name, service->real_local_port.load()));
    }

    // "NAME FILE", either of which may hold blanks: the longest service name followed by a blank.
    void snapshot(const std::string &arguments) {
        if (!m_haveServiceList) {
            printLine(errorJson("the service list has not arrived yet"));
            return;
        }
        std::string name;
        for (auto *s = sshhandler_service_next(nullptr); s; s = sshhandler_service_next(s))
            if (s->name && arguments.size() > strlen(s->name) + 1 && arguments.rfind(s->name, 0) == 0 &&
                arguments[strlen(s->name)] == ' ' && strlen(s->name) > name.size())
                name = s->name;
        if (name.empty()) {
            printLine(errorJson("usage: snapshot NAME FILE (NAME a service of the list)"));
            return;
        }
        const std::string file = arguments.substr(name.size() + 1);
        sshhandler_service *service = findService(name);
        if (!vncPreauthenticated(service)) {
            printLine(errorJson("service " + name + " is not a VNC desktop that the client logs in to itself"));
            return;
        }
        service = listeningService(name);
        if (!service)
            return;
        std::string error;
        if (auto snapshot = VncSnapshot::start(service, file, &error))
            m_snapshots.push_back(std::move(snapshot));
        else
            printLine(errorJson("snapshot of " + name + " failed: " + error));
    }

    static sshhandler_service *findService(const std::string &name) {
        for (auto *s = sshhandler_service_next(nullptr); s; s = sshhandler_service_next(s))
            if (s->name && name == s->name)
                return s;
        return nullptr;
    }

    // The service, its local port listening (bound first when it lacks bindonstart); none after
    // printing why not.
    sshhandler_service *listeningService(const std::string &name) {
        // The backend appends to the list until it sends 502; only then may it be read.
        if (!m_haveServiceList) {
            printLine(errorJson("the service list has not arrived yet"));
            return nullptr;
        }
        sshhandler_service *service = findService(name);
        if (!service) {
            printLine(errorJson("no service named " + name));
            return nullptr;
        }
        if (!sshhandler_service_bool(service, "bindonstart")) {
            // A VNC worker may take the idle block first; the bind then waits for the next idle.
            bool posted = false;
            for (int attempt = 0; !posted && attempt < kPostAttempts && waitForIdle(); ++attempt)
                posted = sshhandler_command_post_if_idle(SSHHANDLER_CMDSTATE_POSTED, SSHHANDLER_CMD_BIND, service) == 1;
            if (!posted) {
                printLine(errorJson("the backend is busy"));
                return nullptr;
            }
            if (!waitForIdle()) {
                printLine(errorJson("the backend did not take the bind command"));
                return nullptr;
            }
        }
        if (service->listen_poll.fd.load() < 0) {
            printLine(errorJson("service " + name + " does not listen"));
            return nullptr;
        }
        return service;
    }

    [[noreturn]] void quit() {
        m_ending = true;
        auto *block = sshhandler_command;
        // A challenge's code stays in the block until it is answered; quit takes its place.
        if (block && block->state.load(std::memory_order_acquire) == SSHHANDLER_CMDSTATE_WAITING &&
            block->command.load(std::memory_order_acquire) == SSHHANDLER_CMD_AUTH_RESPONSE)
            free(block->data.exchange(nullptr, std::memory_order_acq_rel));
        sshhandler_command_set(SSHHANDLER_CMDSTATE_POSTED, SSHHANDLER_CMD_QUIT, nullptr);
        finish(0);
    }

    // Lets the backend close the session (printing what it still says), then exits.
    [[noreturn]] void finish(int status) {
        if (!m_ending) {
            m_ending = true;
            sshhandler_command_set(SSHHANDLER_CMDSTATE_POSTED, SSHHANDLER_CMD_QUIT, nullptr);
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(kShutdownWaitMs);
        // The end of the management thread is a notice too.
        std::thread([] {
            sshhandler_wait_ended(kShutdownWaitMs);
            inbox.pushNotice();
        }).detach();
        for (;;) {
            const uint64_t seen = inbox.notices();
            if (!sshhandler_running() || Clock::now() >= deadline)
                break;
            if (auto item = inbox.nextMessage(seen, deadline))
                handleMessage(item->message);
        }
        // Messages sent on the way out.
        while (auto item = inbox.nextMessage(inbox.notices(), Clock::now()))
            handleMessage(item->message);
        if (m_failed)
            status = EXIT_SESSION_FAILED;
        printLine(exitJson(status));
        // Backend threads may still run: leave without running static destructors under them.
        _exit(status);
    }

    std::vector<std::unique_ptr<VncSnapshot>> m_snapshots;
    std::vector<nlohmann::ordered_json> m_afterMessage; // lines printed after the message's own
    bool m_challengeWaiting = false;
    bool m_haveServiceList = false;
    bool m_ending = false;
    bool m_failed = false;
    bool m_heardOutcome = false;  // a message other than connection progress has come
    bool m_quitWhenHeard = false; // the input ended before that
};

} // namespace

bool applyTimeouts(const char *spec, sshhandler_start_data_struct &start, std::string *error) {
    static const struct {
        const char *name;
        int32_t sshhandler_start_data_struct::*field;
    } fields[] = {
        {"connect", &sshhandler_start_data_struct::connect_timeout},
        {"auth", &sshhandler_start_data_struct::auth_timeout},
        {"user", &sshhandler_start_data_struct::user_timeout},
        {"proxy", &sshhandler_start_data_struct::proxy_timeout},
        {"servicelist", &sshhandler_start_data_struct::servicelist_timeout},
        {"tunnel", &sshhandler_start_data_struct::tunnel_timeout},
        {"otp", &sshhandler_start_data_struct::otp_timeout},
    };
    std::string text = spec ? spec : "";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(',', pos);
        std::string item = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        size_t eq = item.find('=');
        bool known = false;
        if (eq != std::string::npos) {
            char *rest = nullptr;
            long value = strtol(item.c_str() + eq + 1, &rest, 10);
            if (rest && *rest == '\0' && rest != item.c_str() + eq + 1 && value >= 0 && value <= 100000) {
                for (const auto &f : fields)
                    if (item.compare(0, eq, f.name) == 0 && strlen(f.name) == eq) {
                        start.*f.field = static_cast<int32_t>(value);
                        known = true;
                    }
            }
        }
        if (!known) {
            *error = "bad timeout setting: " + item;
            return false;
        }
    }
    return true;
}

// "tight", "zrle", "hextile", "rre" or "raw", for Tight optionally ":QUALITY" (JPEG 0 to 9).
static bool parseVncEncoding(const std::string &text, Options &options) {
    static const std::pair<const char *, int32_t> names[] = {
        {"tight", 7}, {"zrle", 16}, {"hextile", 5}, {"rre", 2}, {"raw", 0}};
    const std::string name = text.substr(0, text.find(':'));
    const std::string quality = text.size() > name.size() ? text.substr(name.size() + 1) : "";
    for (const auto &[known, number] : names) {
        if (name != known)
            continue;
        if (quality.empty()) {
            options.vncEncoding = number;
            options.vncQuality = -1;
            return true;
        }
        if (number != 7 || quality.size() != 1 || quality[0] < '0' || quality[0] > '9')
            return false;
        options.vncEncoding = number;
        options.vncQuality = quality[0] - '0';
        return true;
    }
    return false;
}

Command parseArguments(int argc, char **argv) {
    const std::string usage = "usage: pelmora-cli [--log FILE] [--vnc-encoding ENCODING] RESCONF\n"
                              "       pelmora-cli --help | --version\n";
    Command command;
    auto usageError = [&](const std::string &text) {
        command.action = Command::Action::usage;
        command.text = "pelmora-cli: " + text + "\n" + usage;
        return command;
    };
    static const option longOptions[] = {
        {"log", required_argument, nullptr, 'l'},
        {"vnc-encoding", required_argument, nullptr, 'e'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    optind = 0; // a fresh scan on every call
    opterr = 0; // errors are reported here, with the usage
    int c;
    while ((c = getopt_long(argc, argv, ":hV", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'l':
            command.options.logFile = optarg;
            break;
        case 'e':
            if (!parseVncEncoding(optarg, command.options))
                return usageError(std::string("unknown VNC encoding ") + optarg);
            break;
        case 'h':
            command.action = Command::Action::help;
            command.text = usage +
                           "\n"
                           "Logs in to the gateway that RESCONF names and forwards its services, printing one JSON\n"
                           "object per backend message on standard output; commands come on standard input.\n\n"
                           "  --log FILE     write the log to FILE (default: the bundle's or the user's log)\n"
                           "  --vnc-encoding ENCODING\n"
                           "                 what pre-authenticated VNC desktops are sent in after their first\n"
                           "                 screen: tight (default, lossless), tight:QUALITY (JPEG 0-9), zrle,\n"
                           "                 hextile, rre or raw\n"
                           "  -h, --help     show this help and exit\n"
                           "  -V, --version  show the version and exit\n\n"
                           "Exit status: 0 after quit, end of input or a lost gateway; 1 when the session\n"
                           "ended by a failure (also after quit or end of input); 2 for a bad command line;\n"
                           "154 when RESCONF asks for password or key login. See pelmora-cli(1).\n";
            return command;
        case 'V':
            command.action = Command::Action::version;
            command.text = "pelmora-cli " + bundle::version() + "\n";
            return command;
        case ':':
            return usageError(std::string("option ") + argv[optind - 1] + " needs a value");
        default:
            return usageError(optopt ? std::string("unknown option -") + static_cast<char>(optopt)
                                     : std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind >= argc)
        return usageError("RESCONF is missing");
    if (argc - optind > 1)
        return usageError(std::string("unexpected argument ") + argv[optind + 1]);
    command.options.resconfPath = argv[optind];
    return command;
}

void run(const Options &options) {
    // A reader that went away must not kill the session halfway through its teardown.
    signal(SIGPIPE, SIG_IGN);
    sshhandler_vnc_set_encoding_preference(options.vncEncoding, options.vncQuality, -1);
    if (sshhandler_library_init() != 0) {
        fprintf(stderr, "pelmora-cli: the SSH library could not be initialised\n");
        _exit(1);
    }
    if (!resconf_load(nullptr, 0, options.resconfPath.c_str())) {
        fprintf(stderr, "pelmora-cli: Your copy of the Pelmora Client is incomplete or corrupt (cannot read %s)\n",
                options.resconfPath.c_str());
        _exit(1);
    }
    sshhandler_start_data_struct *start = create_start_data();
    if (!start) {
        fprintf(stderr, "pelmora-cli: out of memory\n");
        _exit(1);
    }
    static std::string logFile;
    if (options.logFile) {
        logFile = *options.logFile;
        start->logfile = logFile.c_str();
    }
    std::string error;
    if (!applyTimeouts(getenv("PELMORA_CLI_TIMEOUTS"), *start, &error)) {
        fprintf(stderr, "pelmora-cli: PELMORA_CLI_TIMEOUTS: %s\n", error.c_str());
        _exit(EXIT_USAGE);
    }
    start->callback = backendCallback;
    sshhandler_command_watch(commandBlockChanged);
    std::thread(readInput).detach();
    if (sshhandler_create(start) != 0) {
        fprintf(stderr, "pelmora-cli: the backend could not be started\n");
        _exit(1);
    }
    App app;
    app.serve();
}

} // namespace cli
