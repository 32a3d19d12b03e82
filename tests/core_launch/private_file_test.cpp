// Files that may hold passwords: 0600, and never written through a planted link or file.
#include "clients/core/private_file.h"
#include "tests/core_launch/test_helpers.h"
#include "tests/support/paths.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// lstat describes a link itself, not its target; when it fails, the zeroed struct gives mode 0,
// which is no regular file.
mode_t modeOf(const std::string &path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

class PrivateFile : public testing::Test {
protected:
    std::string dir = testsupport::makeTempDir("private_file");
    // Built from dir, which must therefore stay declared first.
    std::string path = dir + "/desk.rdp";
};

TEST_F(PrivateFile, ReplacesAWiderFileWithAPrivateOne) {
    { std::ofstream(path) << "an older, longer file that everybody may read"; }
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(writePrivateFile(path, "new"), 0);
    EXPECT_EQ(readFile(path), "new");
    // 07777 drops the file type but keeps the setuid, setgid and sticky bits in the comparison.
    EXPECT_EQ(modeOf(path) & 07777, 0600u);
}

TEST_F(PrivateFile, ReplacesASymbolicLinkInsteadOfFollowingIt) {
    const std::string target = dir + "/target";
    { std::ofstream(target) << "keep me"; }
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(writePrivateFile(path, "secret"), 0);
    EXPECT_EQ(readFile(target), "keep me");
    EXPECT_TRUE(S_ISREG(modeOf(path)));
    EXPECT_EQ(readFile(path), "secret");
}

TEST_F(PrivateFile, DoesNotHangOnAPlantedFifo) {
    // Opening a FIFO for writing normally blocks until a reader appears, so writing to it in place
    // would stall here.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    ASSERT_EQ(writePrivateFile(path, "secret"), 0);
    EXPECT_TRUE(S_ISREG(modeOf(path)));
}

TEST_F(PrivateFile, FailsWithoutLeavingATemporaryFile) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0); // a folder cannot be replaced by a file
    EXPECT_EQ(writePrivateFile(path, "secret"), -1);
    EXPECT_EQ(writePrivateFile(dir + "/no/such/folder", "secret"), -1);
    // rmdir succeeds only on an empty folder, so removing path and then dir proves that neither
    // failed write left anything behind.
    EXPECT_EQ(rmdir(path.c_str()), 0);
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "something was left in " << dir;
}

} // namespace
