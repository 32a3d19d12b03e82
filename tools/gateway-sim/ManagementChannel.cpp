/*
 * Runs the server's side of the line dialogue as a state machine: startShell picks the greeting or
 * the script, onData cuts the client's bytes into lines, and handleLine acts on them by state.
 * Answers go through queue, which counts them against kMaxQueued and tries to send at once; what
 * the client's window does not take waits for service(). A script moves on at the shell start, on
 * an arriving line and in service(), and halts at a step that has to wait. Closing takes two
 * stages: m_closing is set, then service() ends the channel once the output is empty.
 */
#include "tools/gateway-sim/ManagementChannel.h"

#include "tools/gateway-sim/Session.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace gwsim {

namespace {

bool isNumberField(const std::string &field) {
    // Nine digits at most keep the value under 1,000,000,000, so the later strtoul cannot
    // overflow.
    return field.size() >= 4 && field.size() <= 9 &&
           std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

bool isValidHelloAnswer(const std::string &line, int protocol) {
    const size_t fieldCount = protocol == 1001 ? 7 : 4;
    std::vector<std::string> fields;
    size_t start = 0;
    // Cuts all fields but the last, which takes the rest unsplit. For 1001,
    // "HELLO;1234;0401;1000;0042;0006;Lin;ux" gives the os name "Lin;ux", whose 6 bytes match
    // 0006.
    while (fields.size() + 1 < fieldCount) {
        size_t semi = line.find(';', start);
        if (semi == std::string::npos)
            return false;
        fields.push_back(line.substr(start, semi - start));
        start = semi + 1;
    }
    fields.push_back(line.substr(start)); // the os name may itself hold ';'
    // In the four-field form fields[3] holds the whole rest of the line, so anything after 1000
    // makes the answer invalid.
    if (fields[0] != "HELLO" || !isNumberField(fields[1]) || fields[2] != "0401" || fields[3] != "1000")
        return false;
    if (fieldCount == 4)
        return true;
    return isNumberField(fields[4]) && isNumberField(fields[5]) &&
           std::strtoul(fields[5].c_str(), nullptr, 10) == fields[6].size();
}

ManagementChannel::ManagementChannel(Session &session, ssh_channel channel) : ChannelHandler(session, channel) {}

void ManagementChannel::startShell() {
    // Only the first call has an effect; a repeated one would otherwise restart the dialogue.
    if (m_state != State::BeforeShell)
        return;
    const ServeOptions &o = m_session.gateway().options;
    if (!o.script.empty()) {
        // Set before runScript, which may itself move the state to Done.
        m_state = State::Scripted;
        runScript();
        return;
    }
    m_state = State::Greeting;
    queueLine("HELLO;" + std::to_string(o.protocol) + ";" + o.helloWord);
}

uint32_t ManagementChannel::onData(const char *data, uint32_t len) {
    if (m_state == State::Done)
        return len;
    bool ok = m_lines.feed(data, len, [this](const std::string &line) {
        // One block can hold several lines, and an earlier one can end the dialogue, so the state
        // is checked again for each.
        if (m_state != State::Done)
            handleLine(line);
    });
    if (!ok && m_state != State::Done) {
        m_session.emit({{"event", "protocol_error"}, {"reason", "management line too long"}});
        queueLine("ERROR;line too long");
        // Done makes onData discard further bytes, while m_closing lets the error line go out
        // before the channel ends.
        m_state = State::Done;
        m_closing = true;
    }
    return len;
}

void ManagementChannel::handleLine(const std::string &line) {
    m_session.emit({{"event", "line"}, {"line", line}});
    switch (m_state) {
    case State::Greeting:
        handleGreetingAnswer(line);
        break;
    case State::Running:
        // Matching is exact: "tunnels" gets no answer, though it has been logged as a line.
        if (line == "TUNNELS") {
            queueEntries();
            queueLine("END");
        } else if (line == "GIEFOTP") {
            if (!m_session.gateway().options.noOtpAnswer)
                queueOtp();
        }
        break;
    case State::Scripted:
        // The cap bounds memory when the client sends lines that no Expect step consumes; lines
        // beyond it are dropped.
        if (m_scriptLines.size() < 10000)
            m_scriptLines.push_back(line);
        runScript();
        break;
    case State::BeforeShell:
    case State::Silent:
    case State::Done:
        break;
    }
}

void ManagementChannel::handleGreetingAnswer(const std::string &line) {
    const ServeOptions &o = m_session.gateway().options;
    bool valid = isValidHelloAnswer(line, o.protocol);
    m_session.emit({{"event", "greeting"}, {"line", line}, {"valid", valid}});
    // The state stays Greeting after a bad answer, so the client may try again on the same
    // channel.
    if (!valid) {
        queueLine("ERROR;unsupported client greeting");
        return;
    }
    if (o.silentAfterGreeting) {
        m_state = State::Silent;
        return;
    }
    queueLine("WELCOME;" + o.welcomeText);
    m_state = State::Running;
}

void ManagementChannel::queue(std::string chunk) {
    if (chunk.empty())
        return;
    // m_outputBytes counts whole chunks, so a partly sent front chunk weighs its full size until
    // it is popped.
    if (m_outputBytes + chunk.size() > kMaxQueued) {
        // The client asks and does not read: stop talking to it.
        m_session.emit({{"event", "protocol_error"}, {"reason", "client does not read the management channel"}});
        finish();
        return;
    }
    m_outputBytes += chunk.size();
    m_output.push_back(std::move(chunk));
    flush();
}

void ManagementChannel::queueLine(const std::string &text) {
    queue(text + m_session.gateway().options.lineEnd);
}

void ManagementChannel::queueEntries() {
    for (const auto &service : m_session.gateway().services.services())
        queueLine(encodeServiceEntry(service));
}

void ManagementChannel::queueOtp() {
    std::string otp = m_session.gateway().otps.issue(m_session.user());
    // The event names the user but leaves out the password.
    m_session.emit({{"event", "otp_issued"}, {"user", m_session.user()}});
    queueLine("OTP:" + otp);
}

void ManagementChannel::flush() {
    while (!m_output.empty() && !finished()) {
        const std::string &front = m_output.front();
        // writeToClient may take only part: with 600 of 1000 bytes written, m_outputPos becomes
        // 600 and the next call offers the last 400. Chunks are never empty, so a result of 0 also
        // ends in the return below.
        int written = m_session.writeToClient(m_channel, front.data() + m_outputPos, front.size() - m_outputPos);
        if (written < 0) {
            finish();
            return;
        }
        m_outputPos += static_cast<size_t>(written);
        if (m_outputPos < front.size())
            return; // the window is full: service() goes on later
        m_outputBytes -= front.size();
        m_output.pop_front();
        m_outputPos = 0;
    }
}

void ManagementChannel::service() {
    // Flushing first lets a waiting Drop step see an empty queue, and testing m_closing last lets
    // a Close step reached in this call end the channel at once.
    flush();
    if (m_state == State::Scripted)
        runScript();
    if (m_closing && m_output.empty() && !finished()) {
        ssh_channel_send_eof(m_channel);
        finish();
    }
}

int ManagementChannel::msUntilDeadline() const {
    if (!m_delaying)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_wakeAt - std::chrono::steady_clock::now());
    // The cast cuts off fractions, so 4.7 ms left counts as 4; the added 1 gives 5 and avoids
    // waking just before the deadline. A deadline already past gives 0, whereas -1 means there is
    // none.
    return static_cast<int>(std::max<int64_t>(0, left.count() + 1));
}

void ManagementChannel::runScript() {
    const auto &steps = m_session.gateway().options.script;
    // m_step moves on only when a step is complete, so a step that returns early is tried again on
    // the next call.
    while (m_step < steps.size() && !finished()) {
        const ScriptStep &step = steps[m_step];
        switch (step.kind) {
        case ScriptStep::Kind::Send:
            queue(step.text);
            break;
        case ScriptStep::Kind::Delay:
            // The wake time is set on the first visit only; setting it on each call would keep
            // pushing it back.
            if (!m_delaying) {
                m_delaying = true;
                m_wakeAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.delayMs);
            }
            if (std::chrono::steady_clock::now() < m_wakeAt)
                return;
            m_delaying = false;
            break;
        case ScriptStep::Kind::Expect: {
            bool matched = false;
            // Lines are used up until one starts with the step's text. For "TUN" and the lines
            // PING, TUNNELS, X, the first two are removed and X stays for a later step.
            while (!m_scriptLines.empty() && !matched) {
                matched = m_scriptLines.front().rfind(step.text, 0) == 0;
                m_scriptLines.pop_front();
            }
            if (!matched)
                return;
            break;
        }
        case ScriptStep::Kind::Entries:
            queueEntries();
            break;
        case ScriptStep::Kind::Otp:
            queueOtp();
            break;
        case ScriptStep::Kind::Close:
            m_closing = true; // after what is queued has gone out
            m_state = State::Done;
            return;
        case ScriptStep::Kind::Drop:
            // Waits for the output of earlier steps to go out; service() comes back here after
            // flushing.
            if (!m_output.empty())
                return;
            m_session.requestDrop();
            return;
        }
        ++m_step;
    }
}

void ManagementChannel::onEof() {
    // The client has nothing more to say; what is still queued goes out, then the channel closes.
    m_state = State::Done;
    // Since the state is no longer Scripted, the remaining steps of a script do not run.
    m_closing = true;
}

} // namespace gwsim
