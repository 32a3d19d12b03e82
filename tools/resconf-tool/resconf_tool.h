#pragma once
// resconf-tool: lists, creates, changes, pins and checks resconf files with the types and the
// connection code the client uses (usage in command_line.cpp).
#include <ostream>
#include <string>
#include <vector>

namespace resconf_tool {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;    // a file that does not load, a failed step or write
inline constexpr int EXIT_BAD_INPUT = 2; // a usage error or a refused value

// Runs one command (the arguments after the program name); returns the exit status.
int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

} // namespace resconf_tool
