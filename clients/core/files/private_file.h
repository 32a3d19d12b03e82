#pragma once
// Files the client writes may hold passwords: they are created readable by the user alone, and a
// symbolic link or other file planted under their name is replaced, never written through.
#include <string>
#include <string_view>

// Writes the contents to a fresh file in the same folder (created 0600, then given mode) and
// renames it over path, so the file at path is either the old one or complete. 0, or -1 with errno.
int replaceFile(const std::string &path, std::string_view contents, unsigned mode);

// replaceFile with mode 0600: for files handed to client programs.
inline int writePrivateFile(const std::string &path, std::string_view contents) {
    return replaceFile(path, contents, 0600);
}

// Rewrites the file at path in place: an existing regular file is opened for writing without
// following a link, truncated and written, so it keeps its owner and mode (a file shared by a
// group stays shared); one that cannot be opened for writing is left alone. A missing file is
// created with mode. 0, or -1 with errno (nothing written unless the write itself failed).
int writeFileInPlace(const std::string &path, std::string_view contents, unsigned mode);
