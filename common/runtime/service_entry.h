#pragma once
// Service entries as they may be written to the log.
#include <string>
#include <string_view>

// The entry with the value of every parameter whose key contains "pass" replaced by "(hidden)"
// (lengths adjusted, so it stays a valid entry); a line that is no valid entry comes back as it is.
std::string sshhandler_service_entry_for_log(std::string_view line);

// A line that should be a service entry, as it may be shown anywhere: a valid entry as above; any
// other line (which may hold a password anywhere) only by its length and the byte where reading it
// stopped, counted from 0.
std::string sshhandler_service_entry_shown(std::string_view line);
