// gateway-sim: see tools/gateway-sim/README.md and gateway-sim(1) for the command line.
#include "tools/gateway-sim/HostKeys.h"
#include "tools/gateway-sim/Options.h"
#include "tools/gateway-sim/Server.h"
#include "tools/gateway-sim/Token.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <libssh/libssh.h>
#include <string>
#include <vector>

namespace {

// Exit status for a command line that cannot be used, a malformed flicker code included. Status 1
// is for work that fails, such as saving a key.
constexpr int kUsageStatus = 2;

const char kUsage[] =
    "usage:\n"
    "  gateway-sim serve --services FILE [--port N] [options]   run the gateway (see gateway-sim(1))\n"
    "  gateway-sim token CODE [--secret S]                      print the demo token's response\n"
    "  gateway-sim keygen --out FILE [--type ed25519|ecdsa|rsa]  write a host key (and FILE.pub)\n"
    "  gateway-sim --help | --version\n";

int help() {
    fputs(kUsage, stdout);
    return 0;
}

// Returns the status so that a caller can report and leave in one statement. The text goes to
// stderr, which keeps stdout for results.
int usageError(const std::string &text) {
    fprintf(stderr, "gateway-sim: %s\n%s", text.c_str(), kUsage);
    return kUsageStatus;
}

// The error of the option getopt_long just refused.
std::string optionError(int c, char **argv) {
    // getopt_long has already stepped past a long option it refuses, so the option sits just
    // before optind.
    std::string option = argv[optind - 1];
    return c == ':' ? option + " needs a value" : "unknown option " + option;
}

// Runs getopt_long over a subcommand's arguments (argv[0] is the subcommand); calls handle for
// each option. Returns the index of the first operand, or -1 after a usage error (printed) or
// -2 after --help (printed).
template <typename Handle>
int parseCommand(int argc, char **argv, const option *options, const char *shortOptions, Handle handle, int &status) {
    // main has already scanned the outer argument vector, and its position means nothing in this
    // shorter one. Zero makes glibc's getopt start over, ordering mode included; scanning begins
    // at index 1, after the subcommand.
    optind = 0;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, shortOptions, options, nullptr)) != -1) {
        if (c == 'h') {
            status = help();
            return -2;
        }
        // The ':' that starts shortOptions makes a missing value come back as ':' rather than '?',
        // which lets optionError tell the two cases apart.
        if (c == ':' || c == '?') {
            status = usageError(optionError(c, argv));
            return -1;
        }
        // The options that get here take a value in both callers' tables, so optarg is not null.
        // An option without a value would need its own handling, since the message below appends
        // optarg to a string.
        if (!handle(c, optarg)) {
            status = usageError(std::string("bad value for ") + argv[optind - 1] + ": " + optarg);
            return -1;
        }
    }
    // Without a leading '+' getopt_long moves operands behind the options, so "token 3F00 --secret
    // x" works like "token --secret x 3F00".
    return optind;
}

// The secret comes from --secret, else from a non-empty GATEWAY_SIM_SECRET, else from the built-in
// default. An empty variable counts as unset, whereas an empty --secret is a usage error.
int tokenCommand(int argc, char **argv) {
    std::string secret = "pelmora-demo";
    if (const char *env = std::getenv("GATEWAY_SIM_SECRET"); env && *env)
        secret = env;
    static const option options[] = {
        {"secret", required_argument, nullptr, 's'}, {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    int status = 0;
    int first = parseCommand(
        argc, argv, options, ":h",
        [&](int, const char *value) {
            secret = value;
            return !secret.empty();
        },
        status);
    // Covers both -1 and -2: status already holds 2 after a usage error or 0 after --help, and the
    // output is already printed.
    if (first < 0)
        return status;
    if (argc - first != 1)
        return usageError(argc == first ? "token needs a CODE" : "token takes one CODE");
    std::string code = argv[first];
    // demoTokenResponse hashes whatever text it gets, so a mistyped code has to be caught here or
    // it would print a plausible but useless response.
    if (!gwsim::isValidFlickerCode(code)) {
        fprintf(stderr, "gateway-sim: not a flicker code (hexadecimal pairs 00 to 3F): %s\n", code.c_str());
        return kUsageStatus;
    }
    printf("%s\n", gwsim::demoTokenResponse(code, secret).c_str());
    return 0;
}

int keygenCommand(int argc, char **argv) {
    std::string out;
    gwsim::KeyType type = gwsim::KeyType::Ed25519;
    static const option options[] = {{"out", required_argument, nullptr, 'o'},
                                     {"type", required_argument, nullptr, 't'},
                                     {"help", no_argument, nullptr, 'h'},
                                     {nullptr, 0, nullptr, 0}};
    int status = 0;
    int first = parseCommand(
        argc, argv, options, ":h",
        [&](int c, const char *value) {
            // parseCommand deals with 'h' itself, so an id other than 'o' can only be 't'.
            if (c == 'o') {
                out = value;
                return !out.empty();
            }
            auto t = gwsim::parseKeyType(value);
            if (t)
                type = *t;
            return t.has_value();
        },
        status);
    if (first < 0)
        return status;
    // Operands are refused rather than ignored, so "keygen FILE" without --out reports the stray
    // argument.
    if (first < argc)
        return usageError(std::string("unexpected argument ") + argv[first]);
    if (out.empty())
        return usageError("keygen needs --out FILE");
    std::string error;
    gwsim::KeyPtr key = gwsim::generateHostKey(type, error);
    // The short circuit keeps a null key away from saveHostKey. Both calls report through the same
    // error string, and the fingerprint is printed only once the key is saved.
    if (!key || !gwsim::saveHostKey(key.get(), out, error)) {
        fprintf(stderr, "gateway-sim: %s\n", error.c_str());
        return 1;
    }
    printf("%s\n", gwsim::md5Fingerprint(key.get()).c_str());
    return 0;
}

int serveCommand(int argc, char **argv) {
    std::string error;
    // argv[0] is the word "serve", so only what follows it is passed on. This command has its own
    // parser and does not go through parseCommand.
    auto options = gwsim::parseServeOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options)
        return usageError(error);
    if (options->help)
        return help();
    return gwsim::serve(*options);
}

} // namespace

// Handles the options before the command, then passes the rest to one command function and returns
// its status. --help, --version and usage errors found here return before libssh is set up.
int main(int argc, char **argv) {
    static const option globalOptions[] = {
        {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int c;
    // '+': the options before the command; the command's own come after it.
    while ((c = getopt_long(argc, argv, "+:hV", globalOptions, nullptr)) != -1) {
        if (c == 'h')
            return help();
        if (c == 'V') {
            printf("gateway-sim %s\n", PELMORA_VERSION);
            return 0;
        }
        return usageError(optionError(c, argv));
    }
    if (optind >= argc)
        return usageError("a command is needed");
    // The command name becomes argv[0] of its own vector: for "gateway-sim token 3F00" optind is
    // 1, commandArgc is 2 and commandArgv[1] is the code.
    std::string command = argv[optind];
    int commandArgc = argc - optind;
    char **commandArgv = argv + optind;

    // Writing to a socket whose peer has gone raises SIGPIPE, which by default ends the process.
    // Ignored, the write fails with EPIPE and only that write is affected.
    signal(SIGPIPE, SIG_IGN);
    if (ssh_init() != SSH_OK) {
        fputs("gateway-sim: cannot initialise libssh\n", stderr);
        return 1;
    }
    // The branches set status instead of returning, so that ssh_finalize also runs after a failed
    // or unknown command.
    int status;
    if (command == "serve")
        status = serveCommand(commandArgc, commandArgv);
    else if (command == "token")
        status = tokenCommand(commandArgc, commandArgv);
    else if (command == "keygen")
        status = keygenCommand(commandArgc, commandArgv);
    else
        status = usageError("unknown command " + command);
    ssh_finalize();
    return status;
}
