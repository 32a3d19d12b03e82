#pragma once
// Scripted management conversations: a list of steps that replaces the gateway's own side of the
// line protocol, for fault injection. One step per line; "#" starts a comment line.
//
//   send TEXT     one channel write of exactly TEXT (escapes: \r \n \t \\ \xHH); no line end added
//   line TEXT     one write of TEXT followed by the configured line end
//   delay MS      wait MS milliseconds
//   expect [P]    wait for the next client line that begins with P (any line when P is empty)
//   entries       the service entries of the services file, one write per entry with a line end
//   otp           a fresh "OTP:" line (the password is issued as for GIEFOTP)
//   close         send end of file and close the management channel
//   drop          cut the TCP connection without an SSH disconnect
#include <string>
#include <vector>

namespace gwsim {

struct ScriptStep {
    enum class Kind { Send, Delay, Expect, Entries, Otp, Close, Drop };
    Kind kind;
    std::string text; // Send: the bytes to send; Expect: the prefix
    int delayMs = 0;
};

// Parses one step; false and error on a malformed step. Blank and comment lines yield no step.
bool parseScriptLine(const std::string &line, const std::string &lineEnd, std::vector<ScriptStep> &steps,
                     std::string &error);
bool loadScriptFile(const std::string &path, const std::string &lineEnd, std::vector<ScriptStep> &steps,
                    std::string &error);

// Expands \r \n \t \\ and \xHH; false on a malformed escape.
bool unescapeText(const std::string &in, std::string &out);

} // namespace gwsim
