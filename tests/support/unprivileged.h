#pragma once
// Runs a piece of a test as a user without privileges. Root may write any file, so checks of what
// an ordinary user cannot do only mean something under another uid.
#include <functional>
#include <string>
#include <sys/types.h>

namespace testsupport {

// The uid and gid a root test switches to (nobody).
inline constexpr uid_t kUnprivilegedUid = 65534;
inline constexpr gid_t kUnprivilegedGid = 65534;

// Runs body in a child process under kUnprivilegedUid when this process is root, or in a child of
// the same user otherwise; returns body's result (the child's exit status), or -1 when the child
// could not run. Give the files body needs to that uid first (chownForUnprivileged).
int runUnprivileged(const std::function<int()> &body);

// Hands path to the unprivileged uid when this process is root; true when nothing was needed.
bool chownForUnprivileged(const std::string &path);

} // namespace testsupport
