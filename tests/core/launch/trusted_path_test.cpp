// Ownership and mode checks of the folders and files that decide what runs and where secrets go,
// and the folder-swap race they close: a private folder below another user's folder is refused
// before any file is written into it.
#include "clients/core/files/trusted_path.h"
#include "clients/core/launch/launch_files.h"
#include "clients/core/user/user_dirs.h"
#include "tests/core/launch/test_helpers.h"
#include "tests/support/paths.h"
#include "tests/support/unprivileged.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class TrustedPath : public testing::Test {
protected:
    std::string root = testsupport::makeTempDir("trusted_path");

    void SetUp() override { ASSERT_EQ(chmod(root.c_str(), 0755), 0); }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::string dir(const std::string &name, mode_t mode) {
        const std::string path = root + "/" + name;
        std::filesystem::create_directories(path);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    std::string file(const std::string &name, mode_t mode) {
        const std::string path = root + "/" + name;
        EXPECT_TRUE(writeFileForTest(path, "#!/bin/sh\n", 0600));
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    // Hands the path to another user; false (the case is skipped) when not running as root.
    bool giveAway(const std::string &path) { return geteuid() == 0 && testsupport::chownForUnprivileged(path); }
};

TEST_F(TrustedPath, FolderChainRefusesEveryFolderAnotherUserCouldChange) {
    EXPECT_EQ(trusted_path::folderChainProblem(dir("a/b/c", 0700)), "");
    EXPECT_EQ(trusted_path::folderChainProblem(dir("sticky", 01777) + "/"), "") << "as /tmp";
    dir("sticky/mine", 0700);
    EXPECT_EQ(trusted_path::folderChainProblem(root + "/sticky/mine"), "");
    dir("group", 0775);
    EXPECT_NE(trusted_path::folderChainProblem(dir("group/mine", 0700)), "");
    dir("open", 0777);
    EXPECT_NE(trusted_path::folderChainProblem(dir("open/mine", 0700)), "");
    if (giveAway(dir("theirs", 0755))) {
        EXPECT_NE(trusted_path::folderChainProblem(dir("theirs/mine", 0700)).find("belongs to another user"),
                  std::string::npos);
    }
    EXPECT_NE(trusted_path::folderChainProblem(root + "/missing"), "");
}

TEST_F(TrustedPath, ProgramsRunOnlyWhenNobodyElseCanChangeThem) {
    const std::string bundle = dir("bundle", 0755);
    dir("bundle/Resources/clients", 0755);
    const std::string program = file("bundle/Resources/clients/rdp", 0755);
    EXPECT_EQ(trusted_path::programProblem(program, bundle, false), "");

    struct Case {
        const char *what;
        std::string path;
        mode_t mode;
        bool refusedInASharedBundle;
    } cases[] = {
        {"a group-writable program", program, 0775, false},
        {"a program every user may write", program, 0757, true},
        {"a group-writable folder", root + "/bundle/Resources/clients", 0775, false},
        {"a folder every user may write", root + "/bundle/Resources", 0777, true},
        {"a group-writable bundle", bundle, 0775, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        EXPECT_NE(trusted_path::programProblem(program, bundle, false), "");
        EXPECT_EQ(trusted_path::programProblem(program, bundle, true) != "", c.refusedInASharedBundle);
        ASSERT_EQ(chmod(c.path.c_str(), 0755), 0);
    }
    // Above the bundle nothing is asked: the administrator may keep it anywhere.
    ASSERT_EQ(chmod(root.c_str(), 0777), 0);
    EXPECT_EQ(trusted_path::programProblem(program, bundle, false), "");
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    if (giveAway(program)) {
        EXPECT_NE(trusted_path::programProblem(program, bundle, true).find("belongs to another user"),
                  std::string::npos);
    }
}

TEST_F(TrustedPath, UserFilesAreTheUsersAndWritableByNobodyElse) {
    const std::string config = dir("config", 0700);
    EXPECT_EQ(trusted_path::userFileProblem(config + "/missing.conf"), "");
    const std::string conf = file("config/clients.conf", 0600);
    EXPECT_EQ(trusted_path::userFileProblem(conf), "");
    ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
    EXPECT_EQ(trusted_path::userFileProblem(conf), "") << "readable by others is fine: no secret in it";
    ASSERT_EQ(chmod(conf.c_str(), 0664), 0);
    EXPECT_NE(trusted_path::userFileProblem(conf), "");
    ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
    ASSERT_EQ(chmod(config.c_str(), 0770), 0);
    EXPECT_NE(trusted_path::userFileProblem(conf), "");
    ASSERT_EQ(chmod(config.c_str(), 0700), 0);
    const std::string linked = config + "/linked.conf";
    ASSERT_EQ(symlink(conf.c_str(), linked.c_str()), 0);
    EXPECT_NE(trusted_path::userFileProblem(linked), "");
    if (giveAway(conf)) {
        EXPECT_NE(trusted_path::userFileProblem(conf), "");
    }
    if (giveAway(config)) {
        ASSERT_EQ(chown(conf.c_str(), geteuid(), getegid()), 0);
        EXPECT_NE(trusted_path::userFileProblem(conf), "") << "a folder of another user's";
    }
}

// Another user who owns a folder above the private runtime folder could swap it between the
// check and the write: the folder is refused and no file with a password is written anywhere.
TEST_F(TrustedPath, APrivateFolderBelowAnotherUsersFolderGetsNoFile) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    const std::string theirs = dir("theirs", 0755);
    ASSERT_TRUE(giveAway(theirs));
    const std::string runtime = dir("theirs/run", 0700);
    ASSERT_EQ(chown(runtime.c_str(), geteuid(), getegid()), 0);
    ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.c_str());
    ScopedEnv cacheDir("XDG_CACHE_HOME", (theirs + "/cache").c_str());
    EXPECT_EQ(user_dirs::runtimeDir(), "");
    EXPECT_EQ(launch_files::write("desk", "rdp", "password:s:secret\r\n"), "");
    EXPECT_FALSE(std::filesystem::exists(runtime + "/pelmora") && !std::filesystem::is_empty(runtime + "/pelmora"));
    EXPECT_EQ(launch_files::pendingCount(), 0u);

    // The same folder below a folder of root's (or the user's) is fine.
    const std::string ours = dir("ours/run", 0700);
    ScopedEnv ownRuntime("XDG_RUNTIME_DIR", ours.c_str());
    EXPECT_EQ(user_dirs::runtimeDir(), ours + "/pelmora");
}

} // namespace
