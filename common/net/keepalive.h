#pragma once
// Noticing a gateway that went silent: a frozen or unplugged gateway, a Wi-Fi drop, a NAT that
// forgot the connection, a suspend. An idle session sends nothing, so without a probe it would
// look alive for ever.
//
// Every interval the management loop sends a request that asks the gateway for an answer
// (mgt_loop.cpp says which) and counts the intervals in which nothing at all came from the
// gateway. After SSHHANDLER_KEEPALIVE_SILENT_LIMIT of them in a row the session counts
// as lost: with the default interval between 45 and 60 seconds after the gateway's last byte.
// The kernel's TCP keepalive and user timeout cover the steps before the loop and a link that
// stops taking data.
#include <chrono>
#include <cstdint>

inline constexpr int SSHHANDLER_KEEPALIVE_DEFAULT_S = 15;
inline constexpr int SSHHANDLER_KEEPALIVE_MAX_S = 3600;
inline constexpr int SSHHANDLER_KEEPALIVE_SILENT_LIMIT = 3;

// The interval for a configured value: the default for 0 or less, at most the maximum.
int sshhandler_keepalive_interval(int32_t configured_s);

// Sets TCP keepalive (first probe after interval_s of silence, then every interval_s, the
// connection dropped after SSHHANDLER_KEEPALIVE_SILENT_LIMIT unanswered probes) and a user
// timeout of the same length for data the gateway does not acknowledge. 0, or -1 when the
// socket refused an option.
int sshhandler_keep_socket_alive(int fd, int interval_s);

// The clock side of the probes, one per interval; management thread only.
class sshhandler_keepalive_clock {
public:
    using clock = std::chrono::steady_clock;
    enum class verdict { wait, probe, lost };

    void start(int interval_s, clock::time_point now) {
        m_interval = std::chrono::seconds(interval_s);
        m_next = now + m_interval;
        m_silent = 0;
        m_heard = false;
    }
    // Something came from the gateway.
    void heard() { m_heard = true; }
    // At a pass: wait (not due yet), probe (send a keepalive now) or lost.
    verdict check(clock::time_point now) {
        if (now < m_next)
            return verdict::wait;
        m_next = now + m_interval;
        m_silent = m_heard ? 0 : m_silent + 1;
        m_heard = false;
        return m_silent >= SSHHANDLER_KEEPALIVE_SILENT_LIMIT ? verdict::lost : verdict::probe;
    }
    // Milliseconds until the next check is due; 0 when it is.
    int wait_ms(clock::time_point now) const {
        if (now >= m_next)
            return 0;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(m_next - now).count();
        return static_cast<int>(left);
    }
    // Seconds of silence that the verdict lost stands for (for the log and the alert).
    int silence_s() const { return static_cast<int>(m_interval.count()) * SSHHANDLER_KEEPALIVE_SILENT_LIMIT; }

private:
    std::chrono::seconds m_interval{SSHHANDLER_KEEPALIVE_DEFAULT_S};
    clock::time_point m_next{};
    int m_silent = 0;
    bool m_heard = false;
};
