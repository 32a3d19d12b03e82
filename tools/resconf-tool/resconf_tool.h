#pragma once
// resconf-tool: lists, creates and changes resconf files with the types the client reads.
//   show [--json] [--show-secrets] FILE
//   new  [--allow-password] FILE NAME=VALUE...
//   set  [--allow-password] FILE NAME=VALUE...
#include <ostream>
#include <string>
#include <vector>

namespace resconf_tool {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_WRITE_FAILED = 1;
inline constexpr int EXIT_BAD_INPUT = 2;

// Runs one command (the arguments after the program name); returns the exit status.
int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

} // namespace resconf_tool
