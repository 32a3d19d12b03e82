#pragma once
// Where the client writes: into the bundle when this user can write it (an install of the user's
// own, or a bundle a group shares), else into the user's XDG folders, so a root-owned install in
// /opt works for every user and never changes.
#include <string>

namespace user_state {

// True when this process may create and replace files in the bundle folder.
bool bundleWritable();

// The log file: <bundle>/pelmora.log when this user can write the bundle and that file is missing
// or is a regular file of this user's with one link (sshhandler_log_open); otherwise (the bundle
// is not writable, or another user's file, a link or a FIFO stands there) <state
// dir>/pelmora.log. "" when there is no usable place.
std::string logFilePath();

// The administrator's resconf that start-up reads: /etc/pelmora/resconf when it exists (whatever
// it is: a broken one is reported, not passed over), else <Resources>/resconf.
std::string adminSettingsPath();

// Where "save data" writes resconf: <Resources>/resconf of a writable bundle whose file is the
// one read, else <config dir>/resconf (also whenever /etc/pelmora/resconf is the one read: users
// never write the system's file). "" when there is no usable place.
std::string savedSettingsPath();

// The user's saved settings that start-up lays over the administrator's resconf: <config
// dir>/resconf whenever savedSettingsPath() is that file, "" when the bundle's own file is saved.
std::string userSettingsPath();

} // namespace user_state
