#pragma once
// The management channel's line protocol: splitting channel data into lines (bounded), the
// greeting, the service list and one-time passwords, and the three timers of the start sequence.
// Everything here runs on the management thread, except the timer callbacks.
#include "common/ssh/ssh_session.h"

#include <functional>
#include <string>

inline constexpr int SSHHANDLER_MGT_GREETING = 0;
inline constexpr int SSHHANDLER_MGT_SERVICELIST = 1;
inline constexpr int SSHHANDLER_MGT_RUNNING = 2;

extern std::atomic<int> sshhandler_mgt_state;

// Longest management line accepted (bytes without the line end); a longer one is error 5.
inline constexpr size_t SSHHANDLER_MGT_MAX_LINE = 64 * 1024;

// Cuts a byte stream into lines. CR and LF both end a line; a run of line ends (also one that
// spans two chunks) counts once, so it never yields empty lines. Memory stays within the bound.
class sshhandler_line_splitter {
public:
    // Returns false to drop the rest of the chunk.
    using LineHandler = std::function<bool(const std::string &line)>;
    using OverflowHandler = std::function<void()>;

    // Feeds one chunk; false when a handler asked to stop or a line overflowed the bound.
    bool feed(const char *data, size_t length, const LineHandler &on_line, const OverflowHandler &on_overflow);
    void reset();
    size_t held() const { return m_line.size(); }

private:
    std::string m_line;
    bool m_in_line_end_run = false;
    bool m_discarding = false; // skipping the rest of an overlong line
};

enum class sshhandler_hello_result { answer, invalid_hello, version_error };

// The client's answer to a gateway "HELLO;" line for protocols 1000 and 1001. For 1001 with
// os_name unset, fills os_name ("Unknown OS") and os_id (0) in the start data first.
sshhandler_hello_result sshhandler_mgt_hello_answer(const char *line, sshhandler_start_data_struct *start,
                                                    std::string &answer);

// What the protocol does to the world, so tests and fuzzing can run it without a gateway.
struct sshhandler_mgt_actions {
    std::function<int(const std::string &data)> send;            // bytes written, 0 or -1
    std::function<void(sshhandler_service *service)> bind;       // bind a "bindonstart" service
    std::function<void(sshhandler_tunnel *tunnel)> start_worker; // after "OTP:"
};

// Installs the actions (the management thread installs the real ones) and resets the splitter.
void sshhandler_mgt_protocol_reset(sshhandler_mgt_actions actions);

// One chunk read from the management channel (length < 0: read error); 1, or 0 when the chunk
// could not be handled. at_eof: the channel has seen end of file after this chunk.
int sshhandler_mgt_channel_data(const char *buffer, long length, bool at_eof);
// One complete line; 0 to stop handling the chunk.
int sshhandler_mgt_channel_line(const char *line);

int sshhandler_timer_authentication_timeout(void *);
int sshhandler_timer_servicelist_timeout(void *);
int sshhandler_timer_otp_timeout(void *tunnel);
