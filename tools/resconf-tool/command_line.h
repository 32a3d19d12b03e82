#pragma once
// resconf-tool's command line: one command and its options, read with getopt_long.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace resconf_tool {

struct Options {
    std::string command;   // show, new, set, pin, check, import, export, diff, entries; "help", "version"
    std::string file;      // the resconf file (diff: the first of the two)
    std::string otherFile; // import: the text file read; diff: the second resconf file
    std::vector<std::string> assignments; // NAME=VALUE of new and set
    bool json = false;                    // show, export
    bool showSecrets = false;             // show, export, diff
    bool allowPassword = false;           // new, set, import
    std::string format = "text";          // entries: text, man, markdown or names
    std::optional<std::string> host;      // pin: instead of the file's host
    std::optional<std::string> port;      // pin: instead of the file's port
    bool viaProxy = false;                // pin
    bool write = false;                   // pin
    int timeoutSeconds = 10;              // pin, check: each network step's limit
};

// The full usage text (for --help).
extern const char *const kUsage;

// The options, or none with the reason in error (a usage error: exit status 2, one line).
std::optional<Options> parseCommandLine(const std::vector<std::string> &args, std::string &error);

} // namespace resconf_tool
