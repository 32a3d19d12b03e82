#pragma once
// resconf-tool's command line: one command and its options, read with getopt_long.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace resconf_tool {

struct Options {
    std::string command; // show, new, set, pin, check; "help" or "version" for those requests
    std::string file;
    std::vector<std::string> assignments; // NAME=VALUE of new and set
    bool json = false;                    // show
    bool showSecrets = false;             // show
    bool allowPassword = false;           // new, set
    std::optional<std::string> host;      // pin: instead of the file's host
    std::optional<std::string> port;      // pin: instead of the file's port
    bool viaProxy = false;                // pin
    bool write = false;                   // pin
    int timeoutSeconds = 10;              // pin, check: each network step's limit
};

// The full usage text (for --help).
extern const char *const kUsage;

// The options, or none with the reason in error (a usage error: exit status 2).
std::optional<Options> parseCommandLine(const std::vector<std::string> &args, std::string &error);

} // namespace resconf_tool
