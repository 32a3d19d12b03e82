// Where the client writes: a writable bundle as described, otherwise the user's XDG folders.
#include "clients/core/bundle.h"
#include "clients/core/user_state.h"
#include "tests/support/paths.h"
#include "tests/support/unprivileged.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One line of the exchange file for each member, in this order. An empty user means that no file
// of the user is laid over the bundle's.
struct Paths {
    std::string log, saved, user;
};

class UserState : public testing::Test {
protected:
    std::string root = testsupport::makeTempDir("user_state");
    std::string bundleDir = root + "/bundle";
    std::string home = root + "/home";

    void SetUp() override {
        std::filesystem::create_directories(bundleDir + "/Resources");
        std::filesystem::create_directories(home);
        // Lets a user who does not own root walk through it to home and the bundle.
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        ASSERT_TRUE(testsupport::chownForUnprivileged(home));
        bundle::setBundleDirForTests(bundleDir);
    }
    void TearDown() override {
        bundle::setBundleDirForTests("");
        // A test may leave the folder at 0555, and without write permission remove_all could not
        // delete what is inside.
        chmod(bundleDir.c_str(), 0755);
        std::filesystem::remove_all(root);
    }

    // The three paths as the unprivileged user sees them, with only HOME to go by.
    Paths pathsOfUser() {
        std::string out = root + "/paths";
        int status = testsupport::runUnprivileged([&] {
            ::setenv("HOME", home.c_str(), 1);
            for (const char *name : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
                ::unsetenv(name);
            // The answers travel through a file in home, the folder handed to that user. The
            // unnamed stream closes at the end of this statement, so the file is complete before
            // the function returns.
            std::ofstream(home + "/paths") << user_state::logFilePath() << "\n"
                                           << user_state::savedSettingsPath() << "\n"
                                           << user_state::userSettingsPath() << "\n";
            return 0;
        });
        EXPECT_EQ(status, 0);
        Paths p;
        std::ifstream in(home + "/paths");
        // An empty path was written as an empty line, so it reads back as "" and the next ones
        // keep their places.
        std::getline(in, p.log);
        std::getline(in, p.saved);
        std::getline(in, p.user);
        return p;
    }
};

TEST_F(UserState, AWritableBundleHoldsTheLogAndTheSavedSettings) {
    ASSERT_EQ(chmod(bundleDir.c_str(), 0777), 0);
    Paths p = pathsOfUser();
    EXPECT_EQ(p.log, bundleDir + "/pelmora.log");
    EXPECT_EQ(p.saved, bundleDir + "/Resources/resconf");
    EXPECT_EQ(p.user, "") << "nothing is laid over the bundle's own file";
}

TEST_F(UserState, AReadOnlyBundleSendsEverythingToTheUsersFolders) {
    // 0555 takes the write permission from everyone, the owner included.
    ASSERT_EQ(chmod(bundleDir.c_str(), 0555), 0);
    Paths p = pathsOfUser();
    EXPECT_EQ(p.log, home + "/.local/state/pelmora/pelmora.log");
    EXPECT_EQ(p.saved, home + "/.config/pelmora/resconf");
    EXPECT_EQ(p.user, p.saved);
}

TEST_F(UserState, ASharedBundleWhoseLogIsAnotherUsersLogsToTheUsersState) {
    ASSERT_EQ(chmod(bundleDir.c_str(), 0777), 0);
    const std::string log = bundleDir + "/pelmora.log";
    { std::ofstream(log) << "another user's line\n"; }
    // The log exists but 0400 lets only its owner read it and nobody write. The folder stays
    // writable, so only the log moves to the user's state folder.
    ASSERT_EQ(chmod(log.c_str(), 0400), 0);
    Paths p = pathsOfUser();
    EXPECT_EQ(p.log, home + "/.local/state/pelmora/pelmora.log");
    EXPECT_EQ(p.saved, bundleDir + "/Resources/resconf") << "the shared settings stay shared";
}

} // namespace
