/*
 * Turns the argument list into an Options value, or into an empty result with the reason in error.
 * The first word selects the command and with it the long options that getopt_long may accept; the
 * loop stores their values, and what remains is checked as operands by count. File names and
 * NAME=VALUE texts are passed on unopened and unparsed. Parsing goes through getopt's global
 * variables, so two calls must not run at the same time.
 */
#include "tools/resconf-tool/command_line.h"

#include "tools/resconf-tool/values.h"

#include <getopt.h>

#include <cstring>
#include <map>

namespace resconf_tool {

const char *const kUsage =
    "usage: resconf-tool show [--json] [--show-secrets] FILE\n"
    "       resconf-tool new [--allow-password] FILE NAME=VALUE...\n"
    "       resconf-tool set [--allow-password] FILE NAME=VALUE...\n"
    "       resconf-tool import [--allow-password] TEXT.json|TEXT.ini FILE\n"
    "       resconf-tool export [--json] [--show-secrets] FILE\n"
    "       resconf-tool diff [--show-secrets] FILE OTHER\n"
    "       resconf-tool entries [--format text|man|markdown|names]\n"
    "       resconf-tool pin [--host HOST] [--port PORT] [--via-proxy] [--write] [--timeout S] FILE\n"
    "       resconf-tool check [--timeout S] FILE\n"
    "       resconf-tool --help | --version\n"
    "\n"
    "show    lists every entry of FILE (passwords masked unless --show-secrets)\n"
    "new     writes a new FILE; set changes entries of an existing one. Texts and loglevel are\n"
    "        written as 's', flags as 'b' (1/0, on/off, yes/no, true/false); NAME= (empty) removes\n"
    "        a text entry. Values are checked first (see entries): port and proxy_port 1-65535,\n"
    "        host and proxy_server a host name or IPv4 address, auth kormila, pwd or key,\n"
    "        loglevel 0-4, hash in the MD5 form aa:bb:... or OpenSSH's SHA256:... form\n"
    "import  writes FILE from a text form (JSON object or INI lines NAME = VALUE, in file order),\n"
    "        with the names, types and checks of new\n"
    "export  prints FILE as INI (or --json) for import; export then import gives the same bytes\n"
    "diff    shows the entries of two files side by side; exit status 0 same, 1 different\n"
    "entries lists every entry the client reads: name, type, default, meaning\n"
    "pin     connects to the gateway of FILE (or --host/--port; through FILE's proxy with\n"
    "        --via-proxy), prints its host key's MD5 and SHA256 fingerprints and type without\n"
    "        logging in; --write stores the SHA256 pin as hash in FILE\n"
    "check   walks the client's connection steps with FILE's settings, one line per step:\n"
    "        resolve, TCP connect, proxy CONNECT, SSH banner, key exchange, host key against\n"
    "        the pin. No login. Exit status 0 only when every step passes\n"
    "--timeout S limits each wait of pin and check (default 10 s), and all steps to three times S\n"
    "\n"
    "Exit status: 0 success, 1 failure (a file that does not load, a step that fails, a write\n"
    "that fails; diff: the files differ), 2 usage error or refused value.\n";

namespace {

enum OptionId : int {
    // Numbering starts above the character range, so no id can equal 'h', ':' or '?', which
    // getopt_long returns through the same int.
    kJson = 1000,
    kShowSecrets,
    kAllowPassword,
    kHost,
    kPort,
    kViaProxy,
    kWrite,
    kTimeout,
    kFormat,
};

// Maps each command to the options it accepts, so an option of another command is refused as
// unknown: --write works for pin but not for check. The keys also serve as the list of valid
// commands. A new option needs an id, a row here, a case in parseCommandLine and a line in kUsage.
const std::map<std::string, std::vector<option>> &commandOptions() {
    static const std::map<std::string, std::vector<option>> table = {
        {"show", {{"json", no_argument, nullptr, kJson}, {"show-secrets", no_argument, nullptr, kShowSecrets}}},
        {"new", {{"allow-password", no_argument, nullptr, kAllowPassword}}},
        {"set", {{"allow-password", no_argument, nullptr, kAllowPassword}}},
        {"pin",
         {{"host", required_argument, nullptr, kHost},
          {"port", required_argument, nullptr, kPort},
          {"via-proxy", no_argument, nullptr, kViaProxy},
          {"write", no_argument, nullptr, kWrite},
          {"timeout", required_argument, nullptr, kTimeout}}},
        {"check", {{"timeout", required_argument, nullptr, kTimeout}}},
        {"import", {{"allow-password", no_argument, nullptr, kAllowPassword}}},
        {"export", {{"json", no_argument, nullptr, kJson}, {"show-secrets", no_argument, nullptr, kShowSecrets}}},
        {"diff", {{"show-secrets", no_argument, nullptr, kShowSecrets}}},
        {"entries", {{"format", required_argument, nullptr, kFormat}}},
    };
    return table;
}

// getopt_long works on a C argument vector and keeps its state in globals: each parse gets fresh
// copies and starts getopt over.
class ArgVector {
public:
    explicit ArgVector(const std::vector<std::string> &args) {
        for (const auto &a : args)
            m_storage.emplace_back(a.begin(), a.end()), m_storage.back().push_back('\0');
        // The pointers refer to the buffers inside m_storage, so the strings must stay unchanged
        // in number and size from here on.
        for (auto &s : m_storage)
            m_pointers.push_back(s.data());
        // A C argument vector ends in a null pointer, which argc() leaves out of its count.
        m_pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(m_pointers.size()) - 1; }
    char **argv() { return m_pointers.data(); }

private:
    std::vector<std::vector<char>> m_storage;
    // getopt_long reorders these pointers while it parses; the strings in m_storage stay where
    // they are.
    std::vector<char *> m_pointers;
};

bool parseTimeout(const char *text, int &seconds) {
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    // An empty text is refused by the first test and trailing characters, as in 10s, by the
    // second. A number too large for long comes back from strtol as LONG_MAX or LONG_MIN, so the
    // range test refuses it too.
    if (!*text || *end || value < 1 || value > 600)
        return false;
    seconds = static_cast<int>(value);
    return true;
}

} // namespace

std::optional<Options> parseCommandLine(const std::vector<std::string> &args, std::string &error) {
    Options o;
    if (args.empty()) {
        error = "no command given";
        return std::nullopt;
    }
    const std::string &first = args[0];
    // Help and version are recognised here only as the first word, before the command lookup,
    // since they have no row in the table.
    if (first == "--help" || first == "-h") {
        o.command = "help";
        return o;
    }
    if (first == "--version" || first == "-V") {
        o.command = "version";
        return o;
    }
    auto found = commandOptions().find(first);
    if (found == commandOptions().end()) {
        error = first.starts_with("-") ? "unknown option " + first : "unknown command \"" + first + "\"";
        return std::nullopt;
    }
    o.command = first;

    // A copy, because the shared table is const and its rows hold neither --help nor the all-zero
    // element that tells getopt_long where the list ends.
    std::vector<option> longOptions = found->second;
    longOptions.push_back({"help", no_argument, nullptr, 'h'});
    longOptions.push_back({nullptr, 0, nullptr, 0});
    ArgVector argv(args); // argv[0] is the command, as getopt expects a program name there
    optind = 0;           // GNU: start over
    opterr = 0;           // reasons are ours, on the caller's stream
    for (;;) {
        // The leading colon in ":h" makes a missing option value come back as ':' and not '?',
        // which gives it a message of its own below.
        int id = getopt_long(argv.argc(), argv.argv(), ":h", longOptions.data(), nullptr);
        if (id == -1)
            break;
        // Null for options that take no value, so only the cases declared with required_argument
        // may read it. It points into argv's buffers, which end with this function; the cases
        // therefore copy the text into Options.
        const char *arg = optarg;
        switch (id) {
        case 'h':
            // Returns at once, so show --help works without a FILE. Options are handled in order,
            // though: a bad option before --help is still reported as an error.
            o.command = "help";
            return o;
        case kJson:
            o.json = true;
            break;
        case kShowSecrets:
            o.showSecrets = true;
            break;
        case kAllowPassword:
            o.allowPassword = true;
            break;
        case kHost:
            // The checkers return a reason when they refuse, so a true condition means failure,
            // and the option's name goes in front of that reason.
            if (auto why = checkHost(arg)) {
                error = "--host " + *why;
                return std::nullopt;
            }
            o.host = arg;
            break;
        case kPort:
            if (auto why = checkPort(arg)) {
                error = "--port " + *why;
                return std::nullopt;
            }
            o.port = arg;
            break;
        case kViaProxy:
            o.viaProxy = true;
            break;
        case kWrite:
            o.write = true;
            break;
        case kTimeout:
            if (!parseTimeout(arg, o.timeoutSeconds)) {
                error = "--timeout must be a number of seconds from 1 to 600";
                return std::nullopt;
            }
            break;
        case kFormat:
            if (std::string f = arg; f != "text" && f != "man" && f != "markdown" && f != "names") {
                error = "--format must be text, man, markdown or names";
                return std::nullopt;
            }
            o.format = arg;
            break;
        case ':':
            // By now optind has moved past the option that lacks its value, so the element before
            // it is the one to name.
            error = std::string("option ") + argv.argv()[optind - 1] + " needs a value";
            return std::nullopt;
        default: {
            std::string shown = optopt ? std::string("-") + static_cast<char>(optopt) : argv.argv()[optind - 1];
            error = "unknown option " + shown + " for " + o.command;
            return std::nullopt;
        }
        }
    }
    // By default GNU getopt moves operands behind the options, so show FILE --json and show --json
    // FILE both leave just FILE from optind on. After a -- argument everything counts as an
    // operand, even words that begin with a dash.
    std::vector<std::string> operands(argv.argv() + optind, argv.argv() + argv.argc());
    if (o.command == "entries") {
        if (!operands.empty()) {
            error = "entries takes no FILE";
            return std::nullopt;
        }
        return o;
    }
    if (operands.empty()) {
        error = "no FILE given";
        return std::nullopt;
    }
    if (o.command == "import" || o.command == "diff") {
        if (operands.size() != 2) {
            error = o.command == "import" ? "import takes a text file and the FILE to write" : "diff takes two files";
            return std::nullopt;
        }
        // import TEXT FILE: the resconf file written is the second operand, as in cp.
        o.file = operands[o.command == "import" ? 1 : 0];
        // With operands A B, import gets file B and otherFile A, while diff gets file A and
        // otherFile B.
        o.otherFile = operands[o.command == "import" ? 0 : 1];
        return o;
    }
    o.file = operands[0];
    // Filled for every remaining command, so that a surplus operand shows up here: show A B leaves
    // B in assignments and is refused below.
    o.assignments.assign(operands.begin() + 1, operands.end());
    const bool writes = o.command == "new" || o.command == "set";
    if (!writes && !o.assignments.empty()) {
        error = o.command + " takes one FILE";
        return std::nullopt;
    }
    // Only the count is checked; whether each text has the NAME=VALUE form is left open here.
    if (writes && o.assignments.empty()) {
        error = o.command + " needs at least one NAME=VALUE";
        return std::nullopt;
    }
    return o;
}

} // namespace resconf_tool
