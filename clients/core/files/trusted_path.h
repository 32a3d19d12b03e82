#pragma once
// Files and folders that decide what the client runs or where it puts secrets must not be
// changeable by another user: each is owned by root or this user and not writable by others, in
// the manner of OpenSSH's StrictModes. Each check returns "" when the path passes, else the reason
// (naming the path), for the log and alerts.
#include <string>

namespace trusted_path {

// Every folder from "/" down to dir (symbolic links resolved): owned by root or this user, and not
// writable by group or others unless sticky (as /tmp is, where nobody can rename another's entry).
std::string folderChainProblem(const std::string &dir);

// A program below top (the bundle): the file itself (its target, for a link) and every folder from
// its own up to top, owned by root or this user and not writable by others; group-writable only
// with allowGroupWrite (a bundle a group shares, where every member may then change it).
std::string programProblem(const std::string &program, const std::string &top, bool allowGroupWrite);

// A settings file of the user's own: a regular file (not a link) owned by this user, it and its
// folder not writable by group or others. "" also when the file does not exist.
std::string userFileProblem(const std::string &path);

} // namespace trusted_path
