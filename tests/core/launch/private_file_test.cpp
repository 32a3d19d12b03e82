// Files that may hold passwords: 0600, and never written through a planted link or file.
#include "clients/core/files/private_file.h"
#include "tests/core/launch/test_helpers.h"
#include "tests/support/paths.h"
#include "tests/support/unprivileged.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks two ways of writing a file: writePrivateFile puts a new 0600 file in the place of an
// older file, link or fifo, while writeFileInPlace writes into the existing file and keeps its
// inode, owner and mode. The tests plant something at the path, call one of the two, and then
// compare the result code with what is on disk. Modes are read with lstat, so a symbolic link
// shows up as a link and not as its target.
mode_t modeOf(const std::string &path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

class PrivateFile : public testing::Test {
protected:
    // path is built from dir, so dir has to stay declared first.
    std::string dir = testsupport::makeTempDir("private_file");
    std::string path = dir + "/desk.rdp";
};

TEST_F(PrivateFile, ReplacesAWiderFileWithAPrivateOne) {
    { std::ofstream(path) << "an older, longer file that everybody may read"; }
    // Set explicitly, because the umask may have narrowed the mode the stream created the file
    // with.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(writePrivateFile(path, "new"), 0);
    EXPECT_EQ(readFile(path), "new");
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
    // Opening a fifo for writing normally blocks until a reader comes, so a write that opened this
    // path itself would hang the test.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    ASSERT_EQ(writePrivateFile(path, "secret"), 0);
    EXPECT_TRUE(S_ISREG(modeOf(path)));
}

TEST_F(PrivateFile, FailsWithoutLeavingATemporaryFile) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0); // a folder cannot be replaced by a file
    EXPECT_EQ(writePrivateFile(path, "secret"), -1);
    EXPECT_EQ(writePrivateFile(dir + "/no/such/folder", "secret"), -1);
    EXPECT_EQ(rmdir(path.c_str()), 0);
    // rmdir succeeds only on an empty folder, so a temporary file left by either failed write
    // would show here. The folder at path has to go first for the same reason.
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "something was left in " << dir;
}

// Settings saved in place: a file a group shares stays the group's, whoever saved last.
class FileInPlace : public PrivateFile {
protected:
    struct stat statOf(const std::string &file) {
        struct stat info {};
        EXPECT_EQ(lstat(file.c_str(), &info), 0) << file;
        return info;
    }
};

TEST_F(FileInPlace, KeepsOwnerAndModeOfAnExistingFile) {
    { std::ofstream(path) << "an older, longer file of the administrator"; }
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_TRUE(testsupport::chownForUnprivileged(path)); // someone else's file, when we are root
    const struct stat before = statOf(path);
    // The mode argument is for a file that has to be created; the existing 0666 must win over the
    // 0600 given here.
    ASSERT_EQ(writeFileInPlace(path, "new", 0600), 0);
    EXPECT_EQ(readFile(path), "new");
    const struct stat after = statOf(path);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // The same inode proves that the file was written and not replaced by a rename.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(FileInPlace, CreatesAMissingFileWithExactlyTheModeWhateverTheUmask) {
    for (unsigned mode : {0600u, 0644u}) {
        const std::string file = dir + "/new-" + std::to_string(mode);
        // This umask would cut a requested 0644 down to 0600, so passing the mode to open is not
        // enough. It holds for the whole process and is therefore restored before an assertion can
        // leave the test.
        mode_t old = umask(0077);
        int result = writeFileInPlace(file, "fresh", mode);
        umask(old);
        ASSERT_EQ(result, 0) << file;
        EXPECT_EQ(readFile(file), "fresh");
        EXPECT_EQ(statOf(file).st_mode & 07777, mode);
    }
}

TEST_F(FileInPlace, NeverWritesThroughALinkOrIntoAFifo) {
    const std::string target = dir + "/target";
    { std::ofstream(target) << "keep me"; }
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(writeFileInPlace(path, "secret", 0600), -1);
    EXPECT_EQ(readFile(target), "keep me");
    EXPECT_TRUE(S_ISLNK(statOf(path).st_mode));

    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    EXPECT_EQ(writeFileInPlace(fifo, "secret", 0600), -1); // returns at once, no reader needed
    EXPECT_TRUE(S_ISFIFO(statOf(fifo).st_mode));
}

TEST_F(FileInPlace, LeavesAFileItMayNotWriteAlone) {
    // A read-only file in a folder the user may write: replacing it by rename would succeed.
    { std::ofstream(path) << "read only"; }
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_TRUE(testsupport::chownForUnprivileged(path));
    ASSERT_TRUE(testsupport::chownForUnprivileged(dir));
    // Root passes over the mode bits, so the attempt has to run unprivileged. Checking for EACCES
    // as well as -1 keeps a failure of another kind from passing as the refusal.
    int result = testsupport::runUnprivileged([&] {
        bool refused = writeFileInPlace(path, "changed", 0600) == -1 && errno == EACCES;
        return refused ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(readFile(path), "read only");
    EXPECT_EQ(statOf(path).st_mode & 07777, 0444u);
}

} // namespace
