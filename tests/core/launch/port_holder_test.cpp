// Which program holds a local port: the kernel's TCP table read for a listening socket, and the
// socket found among this process's own descriptors.
#include "clients/core/session/alert_advice.h"
#include "clients/core/session/port_holder.h"
#include "common/sshhandler.h"
#include "tests/support/tcp.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

// Checks the lookup from a local port to the program that listens on it, stage by stage. Table
// rows go straight to listening_socket; the fixture builds a small proc tree on disk and passes
// its root to find_port_holder; the last test uses the real /proc with a listener of its own. An
// empty optional means that no listener was found, while a default PortHolder stands for a program
// of another user.
const char *kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

struct TableCase {
    const char *label;
    const char *row;
    std::optional<unsigned long> inode; // for port 8080 (1F90)
};

TEST(PortHolder, ListeningSocketTakesOnlyALoopbackOrWildcardListener) {
    const TableCase cases[] = {
        {"loopback listener",
         "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4711 1", 4711},
        {"wildcard listener",
         "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4712 1", 4712},
        {"v6 loopback",
         "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
         "00:00000000 00000000  1000 0 4713 1",
         4713},
        {"established, not listening",
         "   0: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 4714 1",
         std::nullopt},
        {"another port",
         "   0: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4715 1",
         std::nullopt},
        {"another address",
         "   0: 0200000A:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4716 1",
         std::nullopt},
        {"short row", "   0: 0100007F:1F90 00000000:0000 0A", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<ListeningSocket> socket = listening_socket(std::string(kHeading) + c.row + "\n", 8080);
        // Comparing optionals makes a wrongly taken row, a missed row and a wrong inode all fail
        // here, without dereferencing an empty result.
        EXPECT_EQ(socket ? std::optional<unsigned long>(socket->inode) : std::nullopt, c.inode);
        if (socket) {
            EXPECT_EQ(socket->uid, 1000u);
        }
    }
}

// A /proc of the test's own: one process of the user's that holds socket 4711 on port 8080, and
// a socket of another user (uid 2000) on port 8081 that no readable process shows.
class FakeProc : public testing::Test {
protected:
    void SetUp() override {
        // The pid keeps test processes that run at the same time apart. A crashed run may have
        // left the same name behind, and create_symlink would then fail, hence the removal first.
        root = std::filesystem::temp_directory_path() / ("port-holder-" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "net");
        std::filesystem::create_directories(root / "321" / "fd");
        std::ofstream(root / "net" / "tcp")
            << kHeading
            << "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4711 1\n"
            << "   1: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  2000        0 4712 1\n";
        std::ofstream(root / "321" / "comm") << "nc\n";
        // The link dangles: only its text matters, which has the form /proc shows for a socket
        // descriptor and carries the inode of the table's first row.
        std::filesystem::create_symlink("socket:[4711]", root / "321" / "fd" / "3");
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::filesystem::path root;
};

TEST_F(FakeProc, NamesTheUsersOwnProcessAndOnlyCallsAnotherUsersOne) {
    // Port 8081 is 1F91, the second row, whose inode 4712 no descriptor shows. The last case asks
    // as user 3000 about a socket of uid 1000: process 321 could be matched, yet it is not named,
    // because the uid decides.
    struct Case {
        const char *label;
        uint16_t port;
        uid_t user;
        const char *text;
    } cases[] = {
        {"own process", 8080, 1000, "nc (process 321)"},
        {"another user's socket", 8081, 1000, "another user's program"},
        {"nobody listens", 8082, 1000, "another program"},
        {"a socket of another user, whose process could be read", 8080, 3000, "another user's program"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(port_holder_text(find_port_holder(c.port, root.string(), c.user)), c.text);
    }
}

// The 401 alert's advice: what to close when the holder is the user's, whom to ask otherwise.
TEST(PortHolder, TheTakenPortAdviceFitsTheHolder) {
    const char *text = "could not bind port 8080, please close any program listening on this port";
    struct Case {
        const char *label;
        std::optional<PortHolder> holder;
        const char *advice;
    } cases[] = {
        {"own program", PortHolder{321, "nc"},
         "Port 8080 is held by nc (process 321). Close that program and try again, or ask your administrator to "
         "give the service another port."},
        {"another user's", PortHolder{},
         "Port 8080 is held by another user's program on this computer. Ask your administrator to free the port or "
         "to give the service another port."},
        {"not found", std::nullopt,
         "Another program on this computer holds this port. Close that program and try again, or ask your "
         "administrator to give the service another port."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        AlertAdviceContext context;
        // Only the holder differs between the cases, and the message stays the same.
        context.portHolder = c.holder;
        EXPECT_EQ(alert_advice(SSHHANDLER_ERR_BIND, text, context), c.advice);
    }
    EXPECT_EQ(taken_port(text), std::optional<uint16_t>(8080));
    // The word after "port" is no number here, so there is nothing to return; a null message is
    // accepted as well.
    EXPECT_EQ(taken_port("could not bind port for tunnel desk"), std::nullopt);
    EXPECT_EQ(taken_port(nullptr), std::nullopt);
}

TEST(PortHolder, FindsThisProcessAsTheHolderOfItsOwnListener) {
    uint16_t port = 0;
    testsupport::Fd listener = testsupport::listenLoopback(port);
    ASSERT_TRUE(listener);
    std::optional<PortHolder> holder = find_port_holder(port);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, getpid());
    std::ifstream comm("/proc/self/comm");
    std::string name;
    // The kernel ends comm with a newline, which getline drops, so the holder's name is expected
    // without it.
    std::getline(comm, name);
    EXPECT_EQ(holder->program, name);
    // Assigning an empty Fd gives up the listener, so the same port must now have no holder.
    listener = testsupport::Fd();
    EXPECT_FALSE(find_port_holder(port)) << "nobody listens any more";
}

} // namespace
