// Bulk data both ways through multiplexed and separate tunnels, and many tunnels at once.
#include "tests/e2e/backend/world.h"

#include <atomic>
#include <thread>

namespace e2e {
namespace {

struct TunnelKind {
    const char *label;
    // Extra keys handed to service(); an empty map leaves the service entry with its defaults
    // only.
    std::map<std::string, std::string> parameters;
};

// googletest prints the parameter through this in failure messages, so they show the label.
std::ostream &operator<<(std::ostream &out, const TunnelKind &k) {
    return out << k.label;
}

class Transfers : public World, public testing::WithParamInterface<TunnelKind> {
protected:
    // The gateway has to start first: writeResconf() writes the port and hash that it reported.
    // Returns the local port on which the CLI opened the tunnel.
    uint16_t openEchoService() {
        auto parameters = GetParam().parameters;
        startGateway(Json::array({service("echo", startEcho(), parameters)}));
        writeResconf({{"loglevel", "2"}});
        startCli();
        login();
        return open("echo");
    }
};

TEST_P(Transfers, SixtyFourMebibytesOfRandomBytesBothWays) {
    const uint16_t port = openEchoService();
    EXPECT_TRUE(echoRoundTrip(port, 64u << 20, 64));
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
}

TEST_P(Transfers, TwentyTunnelsAtOnce) {
    const uint16_t port = openEchoService();
    // Atomic because twenty client threads may count up at the same moment; each uses its own
    // seed, 100 to 119.
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 20; ++i)
        clients.emplace_back([&, i] {
            if (echoRoundTrip(port, 512u << 10, 100 + static_cast<uint64_t>(i)))
                ++good;
        });
    for (auto &client : clients)
        client.join();
    EXPECT_EQ(good.load(), 20);
    EXPECT_FALSE(sawMsg(600));
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
}

// Typing in one tunnel while another moves bulk data: the bulk tunnel makes way (one packet per
// turn, no window grants) but still delivers every byte, and every keystroke comes back.
TEST_P(Transfers, BulkTransferBesideTyping) {
    const uint16_t port = openEchoService();
    testsupport::Fd typing = testsupport::connectLoopback(port);
    ASSERT_TRUE(typing);
    std::atomic<bool> bulkDone{false};
    // A plain bool is enough here: the bulk thread writes it and the test reads it only after
    // join().
    bool bulkGood = false;
    std::thread bulk([&] {
        bulkGood = echoRoundTrip(port, 48u << 20, 7);
        bulkDone = true;
    });
    int echoes = 0;
    bool echoGood = true;
    // One keystroke is in flight at a time, and typing goes on until the bulk transfer ends or an
    // echo fails.
    while (!bulkDone && echoGood) {
        const char key = static_cast<char>('a' + echoes % 26);
        char back = 0;
        echoGood = testsupport::sendAll(typing.get(), &key, 1) &&
                   testsupport::recvExact(typing.get(), &back, 1, 60000) && back == key;
        // Counts the failed keystroke too, so the message below gives its number starting from 1.
        ++echoes;
        std::this_thread::sleep_for(5ms);
    }
    bulk.join();
    EXPECT_TRUE(bulkGood);
    EXPECT_TRUE(echoGood) << "keystroke " << echoes << " did not come back";
    send("quit");
    EXPECT_EQ(exitStatus(), 0);
}

// The label becomes the last part of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, Transfers,
                         testing::Values(TunnelKind{"multiplexed", {}}, TunnelKind{"separate", {{"seperate", "1"}}}),
                         [](const testing::TestParamInfo<TunnelKind> &info) { return info.param.label; });

} // namespace
} // namespace e2e
