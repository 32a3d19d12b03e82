// The management channel's line protocol and the timers of the start sequence.
#include "common/mgt/mgt_protocol.h"

#include "common/runtime/service_entry.h"

#include "common/mgt/mgt_loop.h"
#include "common/ssh/ssh_session.h"
#include "common/ssh/tunnels.h"
#include "common/workers/tunnel_thread.h"
#include "common/workers/vnc.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

std::atomic<int> sshhandler_mgt_state{SSHHANDLER_MGT_GREETING};

namespace {

sshhandler_line_splitter line_splitter;
sshhandler_mgt_actions actions;
// Set by the first entry that does not parse: its 301 is the list's one report. The rest of the
// list (whose next line would arrive cut short, as the chunk's rest is dropped) is not looked at.
bool service_list_failed = false;

bool is_line_end(char c) {
    return c == '\r' || c == '\n';
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

int send_text(const std::string &text) {
    return actions.send ? actions.send(text) : -1;
}

bool service_list_empty() {
    return sshhandler_service_next(nullptr) == nullptr;
}

int greeting_line(const char *line) {
    std::string_view text(line);
    if (starts_with(text, "HELLO;")) {
        auto *start = sshhandler_start_data.load(std::memory_order_acquire);
        std::string answer;
        switch (sshhandler_mgt_hello_answer(line, start, answer)) {
        case sshhandler_hello_result::invalid_hello:
            sshhandler_callback(SSHHANDLER_ERR_INTERNAL, "server sent invalid hello message");
            return 1;
        case sshhandler_hello_result::version_error:
            sshhandler_callback(SSHHANDLER_ERR_INTERNAL, "internal version error");
            return 1;
        case sshhandler_hello_result::answer:
            break;
        }
        if (send_text(answer) == 0) {
            sshhandler_callback(SSHHANDLER_ERR_INTERNAL, "server does not accept data on control channel");
            return 0;
        }
        return 1;
    }
    if (starts_with(text, "ERROR;") && text.size() > 6) {
        sshhandler_callback(SSHHANDLER_ERR_INTERNAL, "server error in greeting state: %s", line + 6);
        return 0;
    }
    if (starts_with(text, "UPDATE;")) {
        if (text.size() > 8)
            sshhandler_callback(SSHHANDLER_ERR_UPDATE, "%s", line + 7);
        else
            sshhandler_callback(SSHHANDLER_ERR_UPDATE, "client too old, please update");
        return 0;
    }
    if (starts_with(text, "WELCOME;")) {
        sshhandler_mgt_state.store(SSHHANDLER_MGT_SERVICELIST);
        send_text("TUNNELS\n");
        return 1;
    }
    sshhandler_callback(SSHHANDLER_ERR_INTERNAL, "server sent unknown command in greeting state");
    return 0;
}

int servicelist_line(const char *line) {
    if (service_list_failed)
        return 0;
    if (strcmp(line, "END") == 0) {
        sshhandler_end_thread(&sshhandler_timer_thread);
        if (service_list_empty()) {
            sshhandler_callback(SSHHANDLER_ERR_SERVICELIST, "server did not send any services");
            return 0;
        }
        sshhandler_mgt_state.store(SSHHANDLER_MGT_RUNNING);
        // Bind first, so the list the user interface reads on 502 already carries the real ports.
        for (auto *s = sshhandler_service_next(nullptr); s; s = sshhandler_service_next(s))
            if (sshhandler_service_bool(s, "bindonstart") && actions.bind)
                actions.bind(s);
        sshhandler_callback(SSHHANDLER_MSG_SERVICELIST, "tunnel list received");
        return 1;
    }
    if (!sshhandler_service_parse(line)) {
        service_list_failed = true;
        // The entry may hold passwords: they are masked, and a line that is no entry is not shown.
        sshhandler_callback(SSHHANDLER_ERR_SERVICE_PARSE, "cant parse service: %s",
                            sshhandler_service_entry_shown(line).c_str());
        return 0;
    }
    return 1;
}

int running_line(const char *line) {
    if (!starts_with(line, "OTP:"))
        return 1;
    sshhandler_tunnel *tunnel = sshhandler_mgt_connecting.load(std::memory_order_acquire);
    if (!tunnel || !sshhandler_tunnel_next(nullptr) || tunnel->state.load() != 0 ||
        sshhandler_thread_running(&tunnel->worker_thread))
        return 1;
    char *otp = strdup(line + 4);
    if (!otp)
        return 1;
    free(tunnel->otp);
    tunnel->otp = otp;
    sshhandler_end_thread(&sshhandler_timer_thread);
    // The password came after all: the loop must not give the tunnel up now.
    sshhandler_tunnel *expected = tunnel;
    sshhandler_otp_expired.compare_exchange_strong(expected, nullptr);
    if (actions.start_worker)
        actions.start_worker(tunnel);
    return 1;
}

} // namespace

// ---- line splitting

void sshhandler_line_splitter::reset() {
    m_line.clear();
    m_line.shrink_to_fit();
    m_in_line_end_run = false;
    m_discarding = false;
}

bool sshhandler_line_splitter::feed(const char *data, size_t length, const LineHandler &on_line,
                                    const OverflowHandler &on_overflow) {
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!is_line_end(data[i])) {
            m_in_line_end_run = false;
            continue;
        }
        if (m_in_line_end_run) {
            start = i + 1;
            continue;
        }
        m_in_line_end_run = true;
        size_t segment = i - start;
        if (m_discarding) {
            m_discarding = false;
            m_line.clear();
            start = i + 1;
            continue;
        }
        if (m_line.size() + segment > SSHHANDLER_MGT_MAX_LINE) {
            m_line.clear();
            on_overflow();
            return false;
        }
        m_line.append(data + start, segment);
        start = i + 1;
        std::string line;
        line.swap(m_line);
        if (!on_line(line))
            return false;
    }
    if (start < length && !m_discarding) {
        size_t segment = length - start;
        if (m_line.size() + segment > SSHHANDLER_MGT_MAX_LINE) {
            m_line.clear();
            m_line.shrink_to_fit();
            m_discarding = true;
            on_overflow();
            return false;
        }
        m_line.append(data + start, segment);
    }
    return true;
}

// ---- greeting

sshhandler_hello_result sshhandler_mgt_hello_answer(const char *line, sshhandler_start_data_struct *start,
                                                    std::string &answer) {
    int protocol = 0;
    char word[2] = {0, 0};
    if (sscanf(line, "HELLO;%4d;%1s", &protocol, word) != 2)
        return sshhandler_hello_result::invalid_hello;
    int major = 0, minor = 0, patch = 0;
    if (!start || !start->version || sscanf(start->version, "%d.%d.%d", &major, &minor, &patch) != 3)
        return sshhandler_hello_result::version_error;
    const int version = major * 1000 + minor * 100 + patch;
    char *text = nullptr;
    if (protocol == 1000) {
        sshhandler_asprintf(&text, "HELLO;%04d;%04d;%04d\n", version, 401, 1000);
    } else if (protocol == 1001) {
        if (!start->os_name) {
            start->os_name = "Unknown OS";
            start->os_id = 0;
        }
        sshhandler_asprintf(&text, "HELLO;%04d;%04d;%04d;%04d;%04d;%s\n", version, 401, 1000, start->os_id,
                            static_cast<int>(strlen(start->os_name)), start->os_name);
    } else {
        // No answer is defined for other protocols.
        return sshhandler_hello_result::invalid_hello;
    }
    if (!text)
        return sshhandler_hello_result::version_error;
    answer = text;
    free(text);
    return sshhandler_hello_result::answer;
}

// ---- the handler

void sshhandler_mgt_protocol_reset(sshhandler_mgt_actions new_actions) {
    actions = std::move(new_actions);
    line_splitter.reset();
    service_list_failed = false;
    sshhandler_mgt_state.store(SSHHANDLER_MGT_GREETING);
}

int sshhandler_mgt_channel_data(const char *buffer, long length, bool at_eof) {
    SSHHANDLER_LOG_CALLED();
    if (length < 0) {
        sshhandler_callback(SSHHANDLER_ERR_INTERNAL, "error while reading control channel from server");
        return 0;
    }
    // The chunk is handled before the end of file is reported, so a last line is not lost.
    bool handled = line_splitter.feed(
        buffer, static_cast<size_t>(length),
        [](const std::string &line) { return sshhandler_mgt_channel_line(line.c_str()) != 0; },
        [] {
            sshhandler_callback(SSHHANDLER_ERR_INTERNAL, "server sent a line longer than %zu bytes on control channel",
                                SSHHANDLER_MGT_MAX_LINE);
        });
    if (at_eof) {
        sshhandler_callback(SSHHANDLER_ERR_INTERNAL, "control channel disconnected");
        return 0;
    }
    return handled ? 1 : 0;
}

int sshhandler_mgt_channel_line(const char *line) {
    // One-time passwords and the passwords inside service entries are secrets: the log shows
    // only that they came.
    if (sshhandler_loglevel() >= 2) {
        const bool entry = sshhandler_mgt_state.load() == SSHHANDLER_MGT_SERVICELIST && strcmp(line, "END") != 0;
        const std::string shown = starts_with(line, "OTP:") ? std::string("OTP:(hidden)")
                                  : entry                   ? sshhandler_service_entry_shown(line)
                                                            : sshhandler_service_entry_for_log(line);
        sshhandler_log("received line on management channel: %s", shown.c_str());
    }
    switch (sshhandler_mgt_state.load()) {
    case SSHHANDLER_MGT_GREETING:
        return greeting_line(line);
    case SSHHANDLER_MGT_SERVICELIST:
        return servicelist_line(line);
    default:
        return running_line(line);
    }
}

// ---- timers

int sshhandler_timer_authentication_timeout(void *) {
    SSHHANDLER_LOG_CALLED();
    // A login step that runs out of time at the same moment reports the same; the user hears it once.
    if (sshhandler_claim_login_timeout())
        sshhandler_callback(SSHHANDLER_ERR_AUTH_TIMEOUT, "server did not send authentication information");
    return 0;
}

int sshhandler_timer_servicelist_timeout(void *) {
    SSHHANDLER_LOG_CALLED();
    sshhandler_callback(SSHHANDLER_ERR_SERVICELIST_TIMEOUT, "connection to server lost while retrieving service list");
    return 0;
}

int sshhandler_timer_otp_timeout(void *tunnel) {
    SSHHANDLER_LOG_CALLED();
    SSHHANDLER_LOG(1, "did not get an otp in time");
    sshhandler_otp_expired.store(static_cast<sshhandler_tunnel *>(tunnel), std::memory_order_release);
    sshhandler_mgt_loop_wake();
    return 0;
}
