#pragma once
// Files handed to the clients a user has installed (.rdp and .ica files, VNC password files) may
// hold passwords. They live in the private runtime folder (0700), are created 0600, and are
// removed as soon as a client has read one (closed it after opening it for reading) or, at the
// latest, when the application ends.
//
// Main thread only, apart from removeAll, which is also safe from a signal handler.
#include <string>
#include <string_view>

namespace launch_files {

enum class Removal {
    OnceRead, // the first close after reading; the client reads it once, at its start
    AtExit,   // only at the end: the file goes through programs that look into it first (xdg-open)
};

// Writes a fresh file named after the stem (made safe) with the extension into the runtime
// folder. Its path, or "" (nothing left behind) when it could not be written.
std::string write(const std::string &stem, const char *extension, std::string_view contents,
                  Removal removal = Removal::OnceRead);

// The inotify descriptor that becomes readable when a watched file was read; -1 when none.
int watchDescriptor();
// Removes the files whose reading the descriptor reported. Never blocks.
void handleWatchEvents();

// Removes every file still there. Also done when SIGTERM, SIGINT or SIGHUP ends the process.
void removeAll();

// Removes the files of earlier runs whose process is gone (killed with SIGKILL, or crashed): a
// file's name begins with the process id that wrote it. Files of running processes stay.
void removeStale();

// The private runtime folder the files go to ("" when there is none).
std::string folder();

// The files written and not removed yet (for tests).
size_t pendingCount();

} // namespace launch_files
