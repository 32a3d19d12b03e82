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
};

// Parses "[--log FILE] RESCONF"; none (with a usage text in *error) when the arguments are wrong.
std::optional<Options> parseArguments(int argc, char **argv, std::string *error);

// Applies "name=seconds,..." (connect, auth, user, proxy, servicelist, tunnel, otp) to the start
// data; the environment variable PELMORA_CLI_TIMEOUTS carries it, for scripts and tests that
// cannot wait for the defaults. False (with *error) on an unknown name or a bad number.
bool applyTimeouts(const char *spec, sshhandler_start_data_struct &start, std::string *error);

// Loads the configuration, starts the backend and serves it; never returns (the process exits
// with 0 after quit or a lost session, 1 after a message that ends the session).
[[noreturn]] void run(const Options &options);

} // namespace cli
