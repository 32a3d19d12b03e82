#pragma once
// Where the client keeps state that belongs to the user rather than to the install (XDG base
// directories). Every folder is created on first use, private (0700) and owned by the user; a
// folder that exists with another owner or a group/other bit, or is a symbolic link, is refused.
#include <string>

namespace user_dirs {

// $XDG_STATE_HOME/pelmora (default ~/.local/state/pelmora): the log file.
std::string stateDir();
// $XDG_CONFIG_HOME/pelmora (default ~/.config/pelmora): saved settings, clients.conf.
std::string configDir();
// configDir() + "/" + name for reading a file the user wrote: nothing is created, and a folder the
// user made readable to others is fine for settings that hold no secret. "" without a home.
std::string configFileToRead(const std::string &name);
// $XDG_RUNTIME_DIR/pelmora, or $XDG_CACHE_HOME/pelmora/run (default ~/.cache/pelmora/run) when
// there is no usable runtime folder: files handed to client programs, which may hold passwords.
std::string runtimeDir();

// Creates path (and missing parents, 0700) and checks that it is a private folder of this user
// and that every folder above it is owned by root or this user and not writable by others unless
// sticky (trusted_path::folderChainProblem). Returns "" with errno set when it cannot be made or
// is not private.
std::string ensurePrivateDir(const std::string &path);

// True when this process may create and replace files in dir (the bundle of a per-user install).
bool isWritableDir(const std::string &dir);

} // namespace user_dirs
