// Where the client writes: a writable bundle as described, otherwise the user's XDG folders.
#include "clients/core/config/bundle.h"
#include "clients/core/user/user_state.h"
#include "common/sshhandler.h"
#include "common/util/unique_fd.h"
#include "tests/support/paths.h"
#include "tests/support/unprivileged.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Paths {
    std::string log, saved, user, admin;
};

class UserState : public testing::Test {
protected:
    std::string root = testsupport::makeTempDir("user_state");
    std::string bundleDir = root + "/bundle";
    std::string home = root + "/home";

    void SetUp() override {
        std::filesystem::create_directories(bundleDir + "/Resources");
        std::filesystem::create_directories(home);
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        ASSERT_TRUE(testsupport::chownForUnprivileged(home));
        bundle::setBundleDirForTests(bundleDir);
    }
    void TearDown() override {
        bundle::setBundleDirForTests("");
        bundle::setSystemResconfPathForTests("");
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
            std::ofstream(home + "/paths") << user_state::logFilePath() << "\n"
                                           << user_state::savedSettingsPath() << "\n"
                                           << user_state::userSettingsPath() << "\n"
                                           << user_state::adminSettingsPath() << "\n";
            return 0;
        });
        EXPECT_EQ(status, 0);
        Paths p;
        std::ifstream in(home + "/paths");
        std::getline(in, p.log);
        std::getline(in, p.saved);
        std::getline(in, p.user);
        std::getline(in, p.admin);
        return p;
    }
};

TEST_F(UserState, AWritableBundleHoldsTheLogAndTheSavedSettings) {
    ASSERT_EQ(chmod(bundleDir.c_str(), 0777), 0);
    Paths p = pathsOfUser();
    EXPECT_EQ(p.log, bundleDir + "/pelmora.log");
    EXPECT_EQ(p.saved, bundleDir + "/Resources/resconf");
    EXPECT_EQ(p.user, "") << "nothing is laid over the bundle's own file";
    EXPECT_EQ(p.admin, bundleDir + "/Resources/resconf");
}

// The system's file wins whenever it exists, also over a bundle the user may write; the user's
// saves then go to the user's own file, which the system's file is overlaid with.
TEST_F(UserState, TheSystemsFileWinsAndSavesGoToTheUsersFolder) {
    const std::string system = root + "/etc-pelmora/resconf";
    bundle::setSystemResconfPathForTests(system);
    for (mode_t bundleMode : {0777, 0555}) {
        SCOPED_TRACE(bundleMode);
        ASSERT_EQ(chmod(bundleDir.c_str(), bundleMode), 0);
        EXPECT_EQ(pathsOfUser().admin, bundleDir + "/Resources/resconf") << "absent: the bundle's file";

        std::filesystem::create_directories(root + "/etc-pelmora");
        { std::ofstream(system) << ""; }
        Paths p = pathsOfUser();
        EXPECT_EQ(p.admin, system);
        EXPECT_EQ(p.saved, home + "/.config/pelmora/resconf");
        EXPECT_EQ(p.user, p.saved);
        // Present but unreadable is still the one read: start-up reports it instead of quietly
        // taking the bundle's.
        ASSERT_EQ(chmod(system.c_str(), 0), 0);
        EXPECT_EQ(pathsOfUser().admin, system);
        std::filesystem::remove_all(root + "/etc-pelmora");
    }
}

TEST_F(UserState, AReadOnlyBundleSendsEverythingToTheUsersFolders) {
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
    ASSERT_EQ(chmod(log.c_str(), 0400), 0);
    Paths p = pathsOfUser();
    EXPECT_EQ(p.log, home + "/.local/state/pelmora/pelmora.log");
    EXPECT_EQ(p.saved, bundleDir + "/Resources/resconf") << "the shared settings stay shared";
}

// In a bundle a group shares, another member can put anything where the log goes: only a regular
// file of the user's own with one link is used (the state folder otherwise), and a FIFO with
// nobody reading does not hang the client.
TEST_F(UserState, ASharedBundleLogIsUsedOnlyWhenItIsTheUsersOwnFile) {
    ASSERT_EQ(chmod(bundleDir.c_str(), 0777), 0);
    const std::string log = bundleDir + "/pelmora.log";
    const std::string stateLog = home + "/.local/state/pelmora/pelmora.log";
    const std::string own = root + "/own-file";
    struct Case {
        const char *planted;
        std::function<bool()> plant;
        bool usedAsLog;
    } cases[] = {
        {"nothing", [] { return true; }, true},
        {"the user's own file",
         [&] {
             return std::ofstream(log).good() && testsupport::chownForUnprivileged(log) &&
                    chmod(log.c_str(), 0600) == 0;
         },
         true},
        {"another user's file open to all", [&] { return std::ofstream(log).good() && chmod(log.c_str(), 0666) == 0; },
         false},
        {"a FIFO", [&] { return mkfifo(log.c_str(), 0666) == 0; }, false},
        {"the user's own FIFO",
         [&] { return mkfifo(log.c_str(), 0600) == 0 && testsupport::chownForUnprivileged(log); }, false},
        {"a link to the user's own file",
         [&] {
             return std::ofstream(own).good() && testsupport::chownForUnprivileged(own) &&
                    symlink(own.c_str(), log.c_str()) == 0;
         },
         false},
        {"a second name of the user's own file",
         [&] {
             return std::ofstream(own).good() && testsupport::chownForUnprivileged(own) &&
                    link(own.c_str(), log.c_str()) == 0;
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.planted);
        std::filesystem::remove(log);
        std::filesystem::remove(own);
        ASSERT_TRUE(c.plant());
        if (geteuid() != 0 && !c.usedAsLog && std::string(c.planted).find("another user") != std::string::npos)
            continue; // without root there is no other user to plant it
        Paths p = pathsOfUser();
        EXPECT_EQ(p.log, c.usedAsLog ? log : stateLog);
    }
}

// The log writer checks the file at every line: one swapped in after start-up gets nothing.
TEST_F(UserState, TheLogWriterTakesOnlyARegularFileOfTheUsersOwn) {
    const std::string file = root + "/log";
    EXPECT_GE(UniqueFd(sshhandler_log_open(file.c_str())).get(), 0) << "a missing file is created";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string fifo = root + "/fifo", linked = root + "/linked", second = root + "/second";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(file.c_str(), linked.c_str()), 0);
    ASSERT_EQ(link(file.c_str(), second.c_str()), 0);
    for (const std::string &refused : {fifo, linked, second, file})
        EXPECT_EQ(sshhandler_log_open(refused.c_str()), -1) << refused;
}

} // namespace
