#pragma once
// Reading a resconf file for the tool: its entries in file order, and where loading stopped when
// the file ends inside an entry.
#include "clients/core/config/resconf.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace resconf_tool {

struct LoadedFile {
    std::vector<resconf_entry> entries;
    size_t size = 0;                   // bytes in the file
    std::optional<std::string> damage; // where and why loading stopped early, when it did
};

// The file's entries, or none with the reason in error (missing, not a regular file, unreadable).
std::optional<LoadedFile> loadConfigFile(const std::string &path, std::string &error);

// The file's entries when it loads whole; otherwise none, with the reason on err.
std::optional<LoadedFile> loadIntact(const std::string &path, std::ostream &err);

// Warns on err when dpkg left the package's newer version beside the file (FILE.dpkg-dist: the
// file was changed here, so an upgrade kept it and the new settings do not apply).
void warnAboutPackageVersion(const std::string &path, std::ostream &err);

// Puts the entry in place of the first of its name (dropping later ones of that name, which the
// client would let win), or appends it.
void replaceEntry(std::vector<resconf_entry> &entries, const resconf_entry &entry);
void removeEntries(std::vector<resconf_entry> &entries, const std::string &name);

// Replaces the file with the entries: mode 0644 (the client reads a shipped file as any user),
// 0600 with a warning on err when it holds a password. An exit status; the reason on err.
int saveConfigFile(const std::string &path, const std::vector<resconf_entry> &entries, std::ostream &err);

// The settings the client makes of the entries (defaults, then each entry in order).
struct RecordFree {
    void operator()(resconf_settings_struct *r) const { resconf_free_record(r); }
};
using RecordPtr = std::unique_ptr<resconf_settings_struct, RecordFree>;
RecordPtr recordOf(const std::vector<resconf_entry> &entries);

} // namespace resconf_tool
