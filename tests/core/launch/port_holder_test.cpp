// Which program holds a local port: the kernel's TCP table read for a listening socket, and the
// socket found among this process's own descriptors.
#include "clients/core/session/port_holder.h"
#include "tests/support/tcp.h"

#include <fstream>
#include <gtest/gtest.h>

namespace {

const char *kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

struct TableCase {
    const char *label;
    const char *row;
    std::optional<unsigned long> inode; // for port 8080 (1F90)
};

TEST(PortHolder, ListeningInodeTakesOnlyALoopbackOrWildcardListener) {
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
        EXPECT_EQ(listening_inode(std::string(kHeading) + c.row + "\n", 8080), c.inode);
    }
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
    std::getline(comm, name);
    EXPECT_EQ(holder->program, name);
    listener = testsupport::Fd();
    EXPECT_FALSE(find_port_holder(port)) << "nobody listens any more";
}

} // namespace
