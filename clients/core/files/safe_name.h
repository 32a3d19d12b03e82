#pragma once
// Service names come from the gateway; a name is only ever used as one file name inside the
// resource folder, so it must not be able to name another folder.
#include <string>

// The name with every "/" and NUL replaced by "_"; "", "." and ".." become "_", "_" and "__".
std::string safeFileName(const std::string &name);
