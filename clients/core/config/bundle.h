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
// The administrator's system-wide resconf, /etc/pelmora/resconf: read instead of the bundle's
// when it exists (a conffile of the package, kept by dpkg across upgrades).
std::string systemResconfPath();
// The bundle's version, three numbers ("1.0.0").
std::string version();

// Tests that run inside a test executable point the bundle at a folder of their own; the
// system-wide resconf is then looked for inside it (absent unless the test puts it there).
void setBundleDirForTests(const std::string &dir);
// ... and the system-wide resconf at a path of their own ("" restores /etc/pelmora/resconf).
void setSystemResconfPathForTests(const std::string &path);

} // namespace bundle
