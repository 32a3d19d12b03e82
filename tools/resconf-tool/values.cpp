/*
 * Decides whether a value suits the entry it is meant for. checkValue finds the entry's rule by
 * name and runs the matching test, some of which are functions of their own. The checks return
 * none for a good value and otherwise a phrase without a subject, such as "is empty", for the
 * caller to complete. cautionFor stands apart: it speaks up about values that pass the checks but
 * keep the client from logging in. Nothing here holds state.
 */
#include "tools/resconf-tool/values.h"

#include "clients/core/config/resconf.h"
#include "common/ssh/host_key.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace resconf_tool {
namespace {

// The authentication keywords the client knows; only kormila logs in (pwd and key end it).
constexpr std::array<const char *, 3> kAuthKeywords = {"kormila", "pwd", "key"};

// Empty text is not digits, which keeps std::stoul in the callers from throwing on it. The
// unsigned char parameter is needed because isdigit is undefined for negative values.
bool isDigits(const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The empty case must be ruled out first, since front() and back() below need at least one
// character. A hyphen is accepted inside a label but not at its ends.
std::optional<std::string> checkLabel(const std::string &label) {
    if (label.empty())
        return "has an empty label (two dots in a row, or a dot at the start)";
    if (label.size() > 63)
        return "has a label longer than 63 characters";
    for (unsigned char c : label)
        if (!std::isalnum(c) && c != '-' && c != '_')
            return std::string("contains '") + static_cast<char>(c) + "', which no host name holds";
    if (label.front() == '-' || label.back() == '-')
        return "has a label that begins or ends with '-'";
    return std::nullopt;
}

} // namespace

std::optional<std::string> checkHost(const std::string &host) {
    if (host.empty())
        return "is empty";
    // Runs before the label checks because checkLabel puts the offending character into its
    // message; by then control and non-ASCII bytes have been refused, so the message stays
    // printable.
    for (unsigned char c : host) {
        if (c == ' ' || c == '\t')
            return "contains a blank";
        if (c < 0x20 || c == 0x7f)
            return "contains a control character";
        if (c >= 0x80)
            return "contains a non-ASCII character (write an international name in its xn-- form)";
    }
    if (host.find(':') != std::string::npos)
        return "contains ':' (put the port into its own entry; the client connects over IPv4 only)";
    if (host.size() > 253)
        return "is longer than 253 characters";
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1)
        return std::nullopt;
    // One dot at the end is dropped, so "gw.example.com." passes. A lone "." leaves an empty name,
    // which checkLabel refuses.
    std::string name = host.back() == '.' ? host.substr(0, host.size() - 1) : host; // a rooted name
    size_t start = 0;
    std::string last;
    // Takes one label per round and keeps the final one in last for the test after the loop. For
    // "a..b" the second round starts on the second dot and gets an empty label, which is refused.
    for (;;) {
        size_t dot = name.find('.', start);
        last = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (auto error = checkLabel(last))
            return error;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    // Top-level names are never all digits: this was meant as an address.
    if (isDigits(last))
        return "is not a valid IPv4 address (four numbers from 0 to 255, such as 192.0.2.10)";
    return std::nullopt;
}

std::optional<std::string> checkPort(const std::string &port) {
    // The tests depend on their order: std::stoul sees only digits, five at most, so it can
    // neither throw nor overflow.
    if (!isDigits(port) || port.size() > 5 || std::stoul(port) < 1 || std::stoul(port) > 65535)
        return "must be a number from 1 to 65535";
    return std::nullopt;
}

std::optional<std::string> checkValue(const std::string &name, const std::string &value) {
    const resconf_field *field = resconf_find_field(name);
    if (!field)
        return "is not an entry the client reads";
    std::optional<std::string> why;
    // A rule without a case here would accept any text, so a new rule needs one here and in
    // ruleDescription.
    switch (field->rule) {
    case resconf_value_rule::port:
        why = checkPort(value);
        break;
    case resconf_value_rule::host:
        // The phrase from checkHost is completed here, giving for example "must be a host name or
        // IPv4 address: it is empty".
        if (auto error = checkHost(value))
            why = "must be a host name or IPv4 address: it " + *error;
        break;
    case resconf_value_rule::pin:
        if (sshhandler_hostkey_pin_form(value) == sshhandler_pin_form::invalid)
            why = "must be the MD5 form (16 lower-case hex pairs joined by ':', as \"resconf-tool pin\" prints) or "
                  "OpenSSH's SHA256 form (\"SHA256:\" and 43 base64 characters without '=', as ssh-keygen -l prints)";
        break;
    case resconf_value_rule::auth:
        if (std::find(kAuthKeywords.begin(), kAuthKeywords.end(), value) == kAuthKeywords.end())
            why = "must be one of kormila, pwd, key";
        break;
    case resconf_value_rule::loglevel:
        if (value.size() != 1 || value[0] < '0' || value[0] > '4')
            why = "must be 0 to 4";
        break;
    case resconf_value_rule::seconds:
        if (!isDigits(value) || value.size() > 4 || std::stoul(value) < 2 || std::stoul(value) > 3600)
            why = "must be a number of seconds from 2 to 3600";
        break;
    // No result for a flag says nothing about its word: any text gets through here.
    case resconf_value_rule::any_text:
    case resconf_value_rule::flag: // flags are read by their own words
        break;
    }
    return why;
}

// The ranges in these texts repeat the limits tested in checkValue and checkPort, so both places
// must change together. The strings are literals and the caller must not free them.
const char *ruleDescription(resconf_value_rule rule) {
    switch (rule) {
    case resconf_value_rule::any_text:
        return "text";
    case resconf_value_rule::host:
        return "host name or IPv4 address";
    case resconf_value_rule::port:
        return "port, 1 to 65535";
    case resconf_value_rule::auth:
        return "kormila, pwd or key";
    case resconf_value_rule::pin:
        return "fingerprint, MD5 or SHA256";
    case resconf_value_rule::flag:
        return "flag, on or off";
    case resconf_value_rule::loglevel:
        return "number, 0 to 4";
    case resconf_value_rule::seconds:
        return "seconds, 2 to 3600";
    }
    return "";
}

// Both values satisfy the auth rule in checkValue, so this is a warning to print beside the write
// and not a reason to refuse it.
std::optional<std::string> cautionFor(const std::string &name, const std::string &value) {
    if (name == "auth" && (value == "pwd" || value == "key"))
        return "auth=" + value + ": the client logs in only with kormila; with " + value +
               " it ends at once (exit status 666)";
    return std::nullopt;
}

} // namespace resconf_tool
