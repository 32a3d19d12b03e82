#pragma once
// pelmora-cli's main loop. Backend messages arrive on backend threads and standard input on a
// reader thread; both only queue, and the main thread alone handles them, touches the command
// block and writes standard output (one JSON object per line, flushed at once).
#include "common/sshhandler.h"

#include <optional>
#include <string>

namespace cli {

struct Options {
    std::string resconfPath;
    std::optional<std::string> logFile; // overrides the bundle's log file
    // What VNC workers ask for (sshhandler_vnc_set_encoding_preference): preferred encoding, JPEG
    // quality (-1 lossless).
    int32_t vncEncoding = 7;
    int vncQuality = -1;
};

// Exit statuses.
inline constexpr int EXIT_SESSION_OK = 0;     // quit, end of input or a lost gateway, with no failure
inline constexpr int EXIT_SESSION_FAILED = 1; // a message that ends the session, or no session at all
inline constexpr int EXIT_USAGE = 2;          // a bad command line or PELMORA_CLI_TIMEOUTS

// What the command line asks for. help and version carry their text for standard output, usage
// its error for standard error (with the usage lines).
struct Command {
    enum class Action { run, help, version, usage } action = Action::run;
    Options options;
    std::string text;
};

// Parses "[--log FILE] [--vnc-encoding ENCODING] RESCONF", "--help"/"-h" and "--version"/"-V" with
// getopt_long.
Command parseArguments(int argc, char **argv);

// Applies "name=seconds,..." (connect, auth, user, proxy, servicelist, tunnel, otp) to the start
// data; the environment variable PELMORA_CLI_TIMEOUTS carries it, for scripts and tests that
// cannot wait for the defaults. False (with *error) on an unknown name or a bad number.
bool applyTimeouts(const char *spec, sshhandler_start_data_struct &start, std::string *error);

// Loads the configuration, starts the backend and serves it; never returns (the process exits
// with 0 after quit, end of input or a lost session, 1 when a message that ends the session came,
// also when the input ended or quit was sent before it).
[[noreturn]] void run(const Options &options);

} // namespace cli
