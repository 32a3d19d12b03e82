#pragma once
// Files handed to client programs may hold passwords: they are readable by the user alone, and
// a symbolic link or other file planted under their name is replaced, never written through.
#include <string>
#include <string_view>

// Writes the contents to a fresh 0600 file in the same folder and renames it over path, so the
// file at path is either the old one or complete. 0, or -1 with errno set.
int writePrivateFile(const std::string &path, std::string_view contents);
