#pragma once
// The application bundle: <bundle>/bin/<program>, <bundle>/Resources/, <bundle>/pelmora.log.
#include <string>

namespace bundle {

// The bundle folder: the parent of the folder that holds the running executable.
std::string bundleDir();
// <bundle>/Resources
std::string resourceDir();
// <bundle>/pelmora.log
std::string logFilePath();
// The bundle's version, three numbers ("1.0.0").
std::string version();

// Tests that run inside a test executable point the bundle at a folder of their own.
void setBundleDirForTests(const std::string &dir);

} // namespace bundle
