#pragma once
// The gateway's side of the management line protocol on a "shell" channel:
//   gateway: HELLO;<protocol>;<word>        client: its version answer
//   gateway: WELCOME;<text>                 (or ERROR;<text> for an answer it cannot accept)
//   client:  TUNNELS                        gateway: one service entry per line, then END
//   client:  GIEFOTP                        gateway: OTP:<one-time password>
// With a script configured, the script's steps replace the gateway's side entirely.
#include "tools/gateway-sim/ChannelHandler.h"
#include "tools/gateway-sim/LineSplitter.h"

#include <chrono>
#include <deque>
#include <string>

namespace gwsim {

class ManagementChannel : public ChannelHandler {
public:
    static constexpr size_t kMaxQueued = 16 * 1024 * 1024;

    ManagementChannel(Session &session, ssh_channel channel);

    // The client's "shell" request was granted: the gateway speaks first.
    void startShell();

    void service() override;
    int msUntilDeadline() const override;

protected:
    uint32_t onData(const char *data, uint32_t len) override;
    void onEof() override;

private:
    enum class State { BeforeShell, Greeting, Running, Silent, Scripted, Done };

    void handleLine(const std::string &line);
    void handleGreetingAnswer(const std::string &line);
    void queue(std::string chunk); // one channel write per chunk, in order
    void queueLine(const std::string &text);
    void queueEntries();
    void queueOtp();
    void flush();
    void runScript();

    State m_state = State::BeforeShell;
    LineSplitter m_lines;
    std::deque<std::string> m_output;
    size_t m_outputPos = 0;
    size_t m_outputBytes = 0;
    bool m_closing = false; // close once the output has gone out

    size_t m_step = 0;
    bool m_delaying = false;
    std::chrono::steady_clock::time_point m_wakeAt;
    std::deque<std::string> m_scriptLines; // client lines a script has not looked at yet
};

} // namespace gwsim

namespace gwsim {

// The client's answer to "HELLO;<protocol>;..." as the gateway accepts it:
//   1000 and others: HELLO;<version>;0401;1000
//   1001:            HELLO;<version>;0401;1000;<os id>;<os name length>;<os name>
// Numbers have at least four decimal digits; the length must be the os name's length in bytes.
bool isValidHelloAnswer(const std::string &line, int protocol);

} // namespace gwsim
