// The owner of a loopback connection's other end, found in the kernel's socket table both ways
// (sock_diag and /proc/net/tcp), for this user and for a second one.
#include "common/net/peer_owner.h"
#include "tests/support/tcp.h"
#include "tests/support/unprivileged.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Lookup = long long (*)(int);

// One way of finding the owner. The tests run both on the same descriptors, and name tells in a
// failure which one was wrong.
struct LookupCase {
    const char *name;
    Lookup lookup;
};

const LookupCase kLookups[] = {{"sock_diag", &sshhandler_peer_uid}, {"/proc/net/tcp", &sshhandler_peer_uid_from_table}};

testsupport::Fd acceptOne(int listener) {
    return testsupport::Fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Connecting before accepting works in one thread, since the kernel completes the handshake for a
// listening socket by itself.
TEST(PeerOwner, OwnConnectionIsThisUsers) {
    uint16_t port = 0;
    testsupport::Fd listener = testsupport::listenLoopback(port);
    ASSERT_TRUE(listener);
    testsupport::Fd client = testsupport::connectLoopback(port);
    ASSERT_TRUE(client);
    testsupport::Fd accepted = acceptOne(listener.get());
    ASSERT_TRUE(accepted);
    for (const LookupCase &l : kLookups)
        EXPECT_EQ(l.lookup(accepted.get()), static_cast<long long>(geteuid())) << l.name;
}

TEST(PeerOwner, ASecondUsersConnectionShowsItsUid) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as a second user";
    uint16_t port = 0;
    testsupport::Fd listener = testsupport::listenLoopback(port);
    ASSERT_TRUE(listener);
    // The child connects as the second user and stays until this end closes.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        // _exit keeps the child from returning into the test runner and going on with the tests
        // there. The numbers 2, 3 and 4 tell apart no connection, no ready signal and unexpected
        // data.
        _exit(testsupport::runUnprivileged([&] {
            testsupport::Fd fd = testsupport::connectLoopback(port);
            if (!fd)
                return 2;
            char c = 1;
            if (write(ready[1], &c, 1) != 1)
                return 3;
            return testsupport::recvUntilClose(fd.get(), 30000).empty() ? 0 : 4;
        }));
    }
    // With this copy of the write end closed, a child that dies early gives the read below an end
    // of file instead of blocking it.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    testsupport::Fd accepted = acceptOne(listener.get());
    ASSERT_TRUE(accepted);
    for (const LookupCase &l : kLookups)
        EXPECT_EQ(l.lookup(accepted.get()), static_cast<long long>(testsupport::kUnprivilegedUid)) << l.name;
    // Closing the connection is what lets the child finish, so it has to come before waitpid.
    accepted = testsupport::Fd();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A pipe, a socket without a peer and an invalid descriptor all give -1, which the signed 64-bit
// result keeps apart from the unsigned 32-bit uids.
TEST(PeerOwner, WhatIsNoLoopbackConnectionHasNoOwner) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    testsupport::Fd reader(pipe_ends[0]), writer(pipe_ends[1]);
    testsupport::Fd unconnected(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    for (const LookupCase &l : kLookups) {
        EXPECT_EQ(l.lookup(reader.get()), -1) << l.name;
        EXPECT_EQ(l.lookup(unconnected.get()), -1) << l.name;
        EXPECT_EQ(l.lookup(-1), -1) << l.name;
    }
}

} // namespace
