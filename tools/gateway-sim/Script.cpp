/*
 * Turns script text into ScriptStep records: each line gives at most one step, with the escapes in
 * its text expanded. Steps are appended to the caller's vector, so several files and single lines
 * build one conversation in the order of the calls. Parsing stops at the first bad line, with the
 * steps before it already in the vector.
 */
#include "tools/gateway-sim/Script.h"

#include "common/util/hex.h"

#include <charconv>
#include <fstream>

namespace gwsim {

// On failure out holds whatever was expanded before the bad escape.
bool unescapeText(const std::string &in, std::string &out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        // A backslash at the very end has nothing to escape.
        if (++i >= in.size())
            return false;
        switch (in[i]) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        case 'x': {
            // Here i is at the x. In "\x41" that is index 1 of 4 bytes, so 1 + 2 = 3 is still
            // inside; the digits become byte 0x41, and i ends on the last digit for the loop's ++i
            // to pass.
            if (i + 2 >= in.size())
                return false;
            std::optional<uint8_t> byte = hex_value(std::string_view(in).substr(i + 1, 2));
            if (!byte)
                return false;
            out += static_cast<char>(*byte);
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

bool parseScriptLine(const std::string &raw, const std::string &lineEnd, std::vector<ScriptStep> &steps,
                     std::string &error) {
    std::string line = raw;
    // Files with CRLF line ends parse like those with LF.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#')
        return true;
    line = line.substr(start);
    // One space parts the word from its text; further spaces belong to the text.
    size_t space = line.find(' ');
    std::string word = line.substr(0, space);
    std::string arg = space == std::string::npos ? "" : line.substr(space + 1);

    ScriptStep step{ScriptStep::Kind::Send, "", 0};
    if (word == "send" || word == "line") {
        if (!unescapeText(arg, step.text)) {
            error = "script: bad escape in: " + line;
            return false;
        }
        // Added after unescaping, so the line end is taken as raw bytes.
        if (word == "line")
            step.text += lineEnd;
    } else if (word == "delay") {
        step.kind = ScriptStep::Kind::Delay;
        auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), step.delayMs);
        if (ec != std::errc() || end != arg.data() + arg.size() || step.delayMs < 0) {
            error = "script: delay needs milliseconds: " + line;
            return false;
        }
    } else if (word == "expect") {
        step.kind = ScriptStep::Kind::Expect;
        if (!unescapeText(arg, step.text)) {
            error = "script: bad escape in: " + line;
            return false;
        }
    } else if (word == "entries" && arg.empty()) {
        step.kind = ScriptStep::Kind::Entries;
    } else if (word == "otp" && arg.empty()) {
        step.kind = ScriptStep::Kind::Otp;
    } else if (word == "close" && arg.empty()) {
        step.kind = ScriptStep::Kind::Close;
    } else if (word == "drop" && arg.empty()) {
        step.kind = ScriptStep::Kind::Drop;
    } else {
        // Also reached when text follows entries, otp, close or drop.
        error = "script: unknown step: " + line;
        return false;
    }
    steps.push_back(std::move(step));
    return true;
}

bool loadScriptFile(const std::string &path, const std::string &lineEnd, std::vector<ScriptStep> &steps,
                    std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = "script: cannot read " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line))
        if (!parseScriptLine(line, lineEnd, steps, error))
            return false;
    return true;
}

} // namespace gwsim
