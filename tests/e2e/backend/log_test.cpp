// The log of a whole session at the highest level: the loop's trace lines are there, and no
// forwarded byte, token response or one-time password is.
#include "tests/e2e/backend/world.h"

#include <fstream>
#include <iterator>
#include <regex>

namespace e2e {
namespace {

using Logging = World;

// Sends the payload through the port and reads the echo back.
void echoPayload(uint16_t port, const std::string &payload) {
    // A failed ASSERT returns only from this helper, so the calling test goes on and still checks
    // the log.
    testsupport::Fd client = testsupport::connectLoopback(port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(testsupport::sendAll(client.get(), payload.data(), payload.size()));
    std::string echoed(payload.size(), '\0');
    ASSERT_TRUE(testsupport::recvExact(client.get(), echoed.data(), echoed.size(), 60000));
    EXPECT_EQ(echoed, payload);
}

TEST_F(Logging, TracesTheLoopButNoUserData) {
    const uint16_t echo = startEcho();
    startGateway(Json::array({service("mux", echo), service("apart", echo, {{"seperate", "1"}})}));
    writeResconf({{"loglevel", "4"}});
    startCli();
    // The login is spelled out step by step because the token response is needed again below,
    // where the log is searched for it.
    Json challenge = waitMsg(257);
    ASSERT_TRUE(challenge["flicker"].is_string());
    const std::string response = token(challenge["flicker"].get<std::string>());
    send(response);
    waitMsg(502);

    // Each payload carries a distinctive word, so a log line that held only a part of it would
    // still be found. The lengths differ too, 33 bytes here and 37 for the other, so the byte
    // counts looked for below belong to this one.
    const std::string muxPayload = "mux-payload-password=Hunter2-7f3a";
    const std::string apartPayload = "apart-payload-password=Swordfish-91c2";
    echoPayload(open("mux"), muxPayload);
    echoPayload(open("apart"), apartPayload);
    send("quit");
    EXPECT_EQ(exitStatus(), 0);

    // Read only after the exit status is in, so that the cleanup lines written during teardown can
    // be expected.
    std::ifstream logFile(m_dir + "/cli.log");
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    const std::string size = std::to_string(muxPayload.size());
    // Each element is a std::string because a braced list in a range-for needs one common type.
    // The two lines with a size expect the payload to pass in one piece: "read 33 bytes from local
    // socket ".
    for (const std::string &line : {
             std::string("starting management main loop"),
             std::string("polling sockets"),
             std::string("got data on main ssh socket"),
             std::string("accept count "),
             std::string("accepted connection "),
             std::string("successfully connected to remote host tid"),
             "read " + size + " bytes from local socket ",
             "wrote " + size + " bytes from socket ",
             std::string("readlen = 0 (eof) while from local socket "),
             std::string("cleanup tunnel tid"),
             std::string("tunnel gone"),
         })
        EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line;
    for (const std::string &secret :
         {muxPayload, apartPayload, std::string("Hunter2"), std::string("Swordfish"), response})
        EXPECT_EQ(log.find(secret), std::string::npos) << "logged: " << secret;
    // A single hex digit after the prefix is enough to fail, while a masked "OTP:(hidden)" passes
    // because a parenthesis is not one.
    EXPECT_FALSE(std::regex_search(log, std::regex("OTP:[0-9a-fA-F]")));
}

} // namespace
} // namespace e2e
