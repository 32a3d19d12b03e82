/*
 * Turns the arguments after "serve" into a ServeOptions record, or into an error text at the first
 * problem. Two maps describe the command line: one leads from option names to setters that store
 * and check a value, the other to the bool that a plain switch turns on. The getopt_long table is
 * built from both, with --second-hostkey added by hand. Setters write into the record while the
 * scan runs; script files and steps are only collected then and parsed after it, when the line end
 * is settled.
 */
#include "tools/gateway-sim/Options.h"

#include "tools/gateway-sim/Token.h"

#include <charconv>
#include <cstdlib>
#include <functional>
#include <getopt.h>
#include <map>

namespace gwsim {

namespace {

// Accepts text only when the whole of it is a number from min to max; otherwise out stays
// unchanged. For a uint16_t, "65536" fails as out of range in from_chars, "12x" fails because
// parsing ends before the x, and an empty text fails for want of a digit.
template <typename T> bool parseNumber(const std::string &text, T &out, T min, T max) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return false;
    out = value;
    return true;
}

// "STAGE:KIND", e.g. "prompt:rst".
bool parseLoginFault(const std::string &text, ServeOptions &o) {
    using Stage = ServeOptions::LoginStage;
    using Kind = ServeOptions::FaultKind;
    static const std::map<std::string, Stage> stages = {
        {"methods", Stage::methods}, {"prompt", Stage::prompt}, {"result", Stage::result}, {"channel", Stage::channel}};
    static const std::map<std::string, Kind> kinds = {
        {"stall", Kind::stall}, {"fin", Kind::fin}, {"rst", Kind::rst}, {"disconnect", Kind::disconnect}};
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    auto stage = stages.find(text.substr(0, colon));
    auto kind = kinds.find(text.substr(colon + 1));
    if (stage == stages.end() || kind == kinds.end())
        return false;
    // Both names are known before o is touched, so a bad pair leaves the fault settings as they
    // were.
    o.faultStage = stage->second;
    o.faultKind = kind->second;
    return true;
}

} // namespace

// Options apply in command line order: a repeated one overwrites the earlier value, while
// --script, --script-step and --refuse-service add up. An error drops the half-filled record.
std::optional<ServeOptions> parseServeOptions(const std::vector<std::string> &args, std::string &error) {
    ServeOptions o;
    // A non-empty environment value replaces the built-in secret; --secret is applied later and
    // wins over both.
    if (const char *secret = std::getenv("GATEWAY_SIM_SECRET"); secret && *secret)
        o.secret = secret;
    std::vector<std::string> scriptLines, scriptFiles;

    using Setter = std::function<bool(const std::string &)>;
    // A setter may store a value and then return false: the parse ends there and o is dropped. The
    // label may hold no colon because the login prompt puts one between the label and the code.
    const std::map<std::string, Setter> withValue = {
        {"--port", [&](const std::string &v) { return parseNumber<uint16_t>(v, o.port, 0, 65535); }},
        {"--services", [&](const std::string &v) { return o.servicesFile = v, !v.empty(); }},
        {"--user", [&](const std::string &v) { return o.user = v, !v.empty(); }},
        {"--hostkey", [&](const std::string &v) { return o.hostkeyFile = v, !v.empty(); }},
        {"--hostkey-type",
         [&](const std::string &v) {
             auto t = parseKeyType(v);
             return t ? (o.hostkeyType = *t, true) : false;
         }},
        {"--protocol", [&](const std::string &v) { return parseNumber<int>(v, o.protocol, 0, 9999); }},
        {"--hello-word",
         [&](const std::string &v) { return o.helloWord = v, !v.empty() && v.find_first_of(" \t\r\n") == v.npos; }},
        {"--welcome", [&](const std::string &v) { return o.welcomeText = v, v.find_first_of("\r\n") == v.npos; }},
        {"--eol",
         [&](const std::string &v) {
             const std::map<std::string, std::string> ends = {{"crlf", "\r\n"}, {"lf", "\n"}, {"cr", "\r"}};
             auto it = ends.find(v);
             return it != ends.end() ? (o.lineEnd = it->second, true) : false;
         }},
        {"--label", [&](const std::string &v) { return o.label = v, v.find_first_of(":\r\n") == v.npos; }},
        {"--code", [&](const std::string &v) { return o.code = v, isValidFlickerCode(v) && !v.empty(); }},
        {"--code-pairs", [&](const std::string &v) { return parseNumber<int>(v, o.codePairs, 1, 512); }},
        {"--secret", [&](const std::string &v) { return o.secret = v, !v.empty(); }},
        {"--response", [&](const std::string &v) { return o.response = v, !v.empty(); }},
        {"--connect-timeout-ms",
         [&](const std::string &v) { return parseNumber<int>(v, o.connectTimeoutMs, 1, 600000); }},
        {"--login-timeout", [&](const std::string &v) { return parseNumber<int>(v, o.loginTimeoutS, 1, 86400); }},
        {"--script", [&](const std::string &v) { return scriptFiles.push_back(v), true; }},
        {"--script-step", [&](const std::string &v) { return scriptLines.push_back(v), true; }},
        {"--drop-after-bytes",
         [&](const std::string &v) { return parseNumber<int64_t>(v, o.dropAfterBytes, 0, INT64_MAX); }},
        {"--refuse-service", [&](const std::string &v) { return o.refuseServices.push_back(v), !v.empty(); }},
        {"--rekey-bytes", [&](const std::string &v) { return parseNumber<uint64_t>(v, o.rekeyBytes, 1, UINT64_MAX); }},
        {"--login-fault", [&](const std::string &v) { return parseLoginFault(v, o); }},
        {"--second-hostkey-after",
         [&](const std::string &v) { return parseNumber<int>(v, o.secondHostkeyAfter, 0, 1000000); }},
    };
    const std::map<std::string, bool *> flags = {
        {"--allow-any-loopback", &o.allowAnyLoopback},
        {"--silent-after-greeting", &o.silentAfterGreeting},
        {"--no-keyboard-interactive", &o.noKeyboardInteractive},
        {"--accept-without-auth", &o.acceptWithoutAuth},
        {"--two-prompts", &o.twoPrompts},
        {"--no-otp-answer", &o.noOtpAnswer},
        {"--help", &o.help},
    };

    // getopt_long over a table made from the two maps; each entry's index names its setter.
    std::vector<std::string> names;
    std::vector<option> table;
    for (const auto &[name, setter] : withValue)
        names.push_back(name);
    for (const auto &[name, flag] : flags)
        names.push_back(name);
    names.push_back("--second-hostkey");
    // names is complete by now and must stay unchanged during the scan: the table points into its
    // strings, and growing the vector could move them. The + 2 skips the dashes, which getopt_long
    // does not expect in a name.
    for (size_t i = 0; i < names.size(); ++i) {
        bool takesValue = withValue.count(names[i]) > 0;
        // With a null flag and a val of 0, getopt_long returns 0 for a long option and leaves the
        // entry's position in index.
        table.push_back({names[i].c_str() + 2, takesValue ? required_argument : no_argument, nullptr, 0});
    }
    table.push_back({nullptr, 0, nullptr, 0});

    std::vector<std::string> argvText = {"gateway-sim serve"};
    argvText.insert(argvText.end(), args.begin(), args.end());
    // These pointers lead into argvText, which is therefore filled completely first.
    std::vector<char *> argv;
    for (auto &text : argvText)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argvText.size());

    optind = 0; // a fresh scan on every call
    // getopt prints nothing itself; the messages go back to the caller in error.
    opterr = 0;
    int index = -1, c;
    // A leading '+' keeps "serve" strict: a stray word is an error, not silently skipped.
    while ((c = getopt_long(argc, argv.data(), "+:h", table.data(), &index)) != -1) {
        if (c == 'h') {
            o.help = true;
            continue;
        }
        // The ':' near the start of the option string makes a missing value come back as ':'
        // instead of '?', so it gets its own message.
        if (c == ':') {
            error = std::string(argv[optind - 1]) + " needs a value";
            return std::nullopt;
        }
        if (c != 0) {
            error = "unknown option " + std::string(argv[optind - 1]);
            return std::nullopt;
        }
        // index leads to the full name even when the user typed a unique abbreviation, which
        // getopt_long accepts.
        const std::string &name = names[static_cast<size_t>(index)];
        if (name == "--second-hostkey") {
            // Same as --second-hostkey-after 1: the first connection sees the first key, later
            // ones the second.
            o.secondHostkeyAfter = 1;
        } else if (auto f = flags.find(name); f != flags.end()) {
            *f->second = true;
        } else if (!withValue.at(name)(optarg)) {
            error = "bad value for " + name + ": " + optarg;
            return std::nullopt;
        }
    }
    if (optind < argc) {
        error = "unexpected argument " + std::string(argv[optind]);
        return std::nullopt;
    }
    // Help needs no services file and reads no script, so it returns ahead of both.
    if (o.help)
        return o;
    if (o.servicesFile.empty()) {
        error = "--services FILE is required";
        return std::nullopt;
    }
    // Script steps are parsed last so that "line" steps take the final --eol.
    for (const auto &file : scriptFiles)
        if (!loadScriptFile(file, o.lineEnd, o.script, error))
            return std::nullopt;
    // These steps follow those of the script files, whatever the order on the command line.
    for (const auto &line : scriptLines)
        if (!parseScriptLine(line, o.lineEnd, o.script, error))
            return std::nullopt;
    return o;
}

} // namespace gwsim
