// Per-user folders: the XDG rules, and that a folder for passwords is private to the user.
#include "clients/core/user/user_dirs.h"
#include "tests/core/launch/test_helpers.h"
#include "tests/support/paths.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Uses lstat, so a link to a folder shows up as a link and fails the S_ISDIR check. When the path
// is missing, the zeroed struct gives mode 0, which fails that check too.
mode_t modeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

class UserDirs : public testing::Test {
protected:
    // Must stay the first member: home takes its value from root while the fixture is being built.
    // The XDG variables are removed so that the tester's own session cannot change the results.
    std::string root = testsupport::makeTempDir("user_dirs");
    ScopedEnv home{"HOME", root.c_str()};
    ScopedEnv state{"XDG_STATE_HOME", nullptr};
    ScopedEnv config{"XDG_CONFIG_HOME", nullptr};
    ScopedEnv cache{"XDG_CACHE_HOME", nullptr};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", nullptr};
};

TEST_F(UserDirs, FollowTheXdgDefaultsBelowHomeAndArePrivate) {
    struct Case {
        std::string (*dir)();
        std::string expected;
    } cases[] = {
        {user_dirs::stateDir, root + "/.local/state/pelmora"},
        {user_dirs::configDir, root + "/.config/pelmora"},
        {user_dirs::runtimeDir, root + "/.cache/pelmora/run"}, // no runtime folder set
    };
    for (const auto &c : cases) {
        // This call has to come before the mode checks, because it creates the folder they look
        // at. The mask 077 keeps the group and other bits, so 0700 gives 0 and 0750 would give
        // 050.
        EXPECT_EQ(c.dir(), c.expected);
        EXPECT_TRUE(S_ISDIR(modeOf(c.expected)));
        EXPECT_EQ(modeOf(c.expected) & 077, 0u) << c.expected;
    }
}

TEST_F(UserDirs, AbsoluteXdgValuesWinAndRelativeOnesAreIgnored) {
    std::string elsewhere = root + "/elsewhere";
    ScopedEnv absolute("XDG_CONFIG_HOME", elsewhere.c_str());
    ScopedEnv relative("XDG_STATE_HOME", "relative/state");
    EXPECT_EQ(user_dirs::configDir(), elsewhere + "/pelmora");
    EXPECT_EQ(user_dirs::configFileToRead("clients.conf"), elsewhere + "/pelmora/clients.conf");
    EXPECT_EQ(user_dirs::stateDir(), root + "/.local/state/pelmora");
}

TEST_F(UserDirs, RuntimeFolderIsUsedOnlyWhenPrivate) {
    std::string run = root + "/run-user";
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ScopedEnv runtimeDir("XDG_RUNTIME_DIR", run.c_str());
    EXPECT_EQ(user_dirs::runtimeDir(), run + "/pelmora");

    ASSERT_EQ(::chmod(run.c_str(), 0777), 0); // a shared folder: passwords do not go there
    // The same variable gave another answer a moment ago, so the folder's mode has to be looked at
    // on each call, not remembered from the first.
    EXPECT_EQ(user_dirs::runtimeDir(), root + "/.cache/pelmora/run");
}

TEST_F(UserDirs, AFolderOthersCanReadOrALinkIsRefused) {
    std::string open = root + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    // An empty string means refused. An existing folder with mode 0755 is turned down, not
    // tightened to 0700.
    EXPECT_EQ(user_dirs::ensurePrivateDir(open), "");

    std::string target = root + "/target";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    std::string link = root + "/link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The target itself is a private 0700 folder, which leaves the link as the reason for the
    // refusal.
    EXPECT_EQ(user_dirs::ensurePrivateDir(link), "");
    EXPECT_EQ(user_dirs::ensurePrivateDir("relative"), "");
}

} // namespace
