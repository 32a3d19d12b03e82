#pragma once
#include <string>

namespace testsupport {

// Absolute path of a program built by this project (gateway-sim, pelmora-cli, ...).
std::string builtProgram(const std::string &name);

// Absolute path of a file in the source tree, given relative to its top.
std::string sourcePath(const std::string &relative);

// A fresh private directory below TMPDIR; removed by the caller if it wants.
std::string makeTempDir(const std::string &prefix);

// True when a program is found on PATH.
bool onPath(const std::string &program);

} // namespace testsupport
