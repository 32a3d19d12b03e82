// Whole sessions through pelmora-cli: login, service list, binds, open, quit.
#include "tests/e2e/backend/world.h"

#include <fstream>
#include <iterator>
#include <regex>

namespace e2e {
namespace {

using Session = World;

TEST_F(Session, LoginServiceListBindsAndQuit) {
    const uint16_t echo = startEcho();
    // One service for each way of listening: bound at login, bound by open, and bound by open with
    // a separate session. All three share one echo server, so only their settings tell them apart.
    startGateway(Json::array({service("early", echo, {{"bindonstart", "1"}}), service("late", echo),
                              service("apart", echo, {{"seperate", "1"}, {"type", "rdp"}})}));
    writeResconf();
    startCli();

    // Going through the challenge by hand gives access to its fields and keeps the response for
    // the log search at the end.
    Json challenge = waitMsg(257);
    EXPECT_EQ(challenge["name"], "SSHHANDLER_MSG_AUTH_CHALLENGE");
    EXPECT_TRUE(challenge["text"].is_null());
    // The gateway's own record of the code it sent is compared with what the CLI printed, which
    // shows that the code arrives unchanged.
    Json sent = gatewayEvent("challenge");
    ASSERT_TRUE(challenge["flicker"].is_string());
    EXPECT_EQ(challenge["flicker"], sent["code"]);
    const std::string response = token(challenge["flicker"].get<std::string>());
    send(response);

    Json list = waitMsg(502);
    EXPECT_EQ(list["text"], "tunnel list received");
    ASSERT_EQ(list["services"].size(), 3u);
    const Json &early = list["services"][0];
    EXPECT_EQ(early["name"], "early");
    EXPECT_EQ(early["type"], "http");
    EXPECT_EQ(early["remote_ip"], "127.0.0.1");
    EXPECT_EQ(early["remote_port"], echo);
    EXPECT_EQ(early["bindonstart"], true);
    EXPECT_EQ(early["seperate"], false);
    EXPECT_NE(early["real_local_port"], 0) << "a bindonstart service listens at once";
    EXPECT_EQ(list["services"][1]["real_local_port"], 0) << "others listen only after open";
    EXPECT_EQ(list["services"][2]["seperate"], true);
    EXPECT_EQ(list["services"][2]["type"], "rdp");

    EXPECT_TRUE(echoRoundTrip(early["real_local_port"].get<uint16_t>(), 1000, 1));
    const uint16_t late = open("late");
    EXPECT_NE(late, 0);
    EXPECT_TRUE(echoRoundTrip(late, 1000, 2));
    EXPECT_EQ(open("late"), late) << "a service that listens counts as bound";
    // Opening a service that was bound at login must likewise return the port the list gave, not
    // bind a second one.
    EXPECT_EQ(open("early"), early["real_local_port"].get<uint16_t>());
    const uint16_t apart = open("apart");
    EXPECT_TRUE(echoRoundTrip(apart, 1000, 3));

    // Quit while tunnels of both kinds are open: teardown stops them and lets their clients go.
    testsupport::Fd muxClient = testsupport::connectLoopback(late);
    testsupport::Fd apartClient = testsupport::connectLoopback(apart);
    // A connect alone can succeed before anything is tunnelled. One byte echoed back proves that
    // each tunnel is up before quit is sent, and leaves no echo unread for the closing checks
    // below.
    for (int fd : {muxClient.get(), apartClient.get()}) {
        char byte = 'x';
        ASSERT_TRUE(testsupport::sendAll(fd, &byte, 1));
        ASSERT_TRUE(testsupport::recvExact(fd, &byte, 1, 60000));
    }
    send("quit");
    EXPECT_EQ(waitEvent("exit")["status"], 0);
    EXPECT_EQ(exitStatus(), 0);
    // Both client sockets are still held open on this side, so the end seen here comes from the
    // CLI's teardown.
    EXPECT_TRUE(closedWithoutData(muxClient.get(), 60000));
    EXPECT_TRUE(closedWithoutData(apartClient.get(), 60000));

    // Neither the response nor the one-time password reaches the log (level 3 here).
    std::ifstream logFile(m_dir + "/cli.log");
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("end mgt thread"), std::string::npos) << "teardown finished before the exit";
    EXPECT_NE(log.find("received line on management channel: OTP:(hidden)"), std::string::npos);
    EXPECT_EQ(log.find(response), std::string::npos);
    // Unlike a search for a known value, the pattern needs no copy of the password: eight hex
    // digits after the prefix fail the test.
    EXPECT_FALSE(std::regex_search(log, std::regex("OTP:[0-9a-fA-F]{8}")));
}

TEST_F(Session, SplitLinesAndLineEndRunsOnTheManagementChannel) {
    const uint16_t echo = startEcho();
    // The entry the script sends by hand, in two writes.
    const std::string entry = "00000005004name000000000004echo004type000000000004http009remote_ip000000000009127.0.0.1"
                              "011remote_port" +
                              [&] {
                                  // Writes the length of the port's decimal text as twelve digits,
                                  // as the entry's other values have it: port 45678 gives
                                  // 000000000005, followed by 45678. The leading 00000005 of the
                                  // entry counts its five name and value pairs, so a pair added
                                  // here must raise it.
                                  char field[16];
                                  snprintf(field, sizeof field, "%012zu", std::to_string(echo).size());
                                  return std::string(field);
                              }() +
                              std::to_string(echo) + "011bindonstart0000000000011";
    // The delays separate the writes so that the pieces tend to arrive apart: the greeting breaks
    // inside HELLO, and later between \r and \n. The entry's cut after 40 characters falls two
    // digits into the twelve-digit length of the type value. The extra line ends after a line
    // would read as empty lines if each one counted. Backslashes are doubled so that the script
    // holds the escapes as text.
    const std::string script = writeScript({
        "send HEL",
        "delay 50",
        "send LO;1000;x\\r",
        "delay 50",
        "send \\n\\r\\n",
        "expect HELLO;",
        "send WELCOME;split\\r\\n\\r\\n\\n",
        "expect TUNNELS",
        "send " + entry.substr(0, 40),
        "delay 50",
        "send " + entry.substr(40) + "\\r",
        "delay 50",
        "send \\n\\r\\nEND\\r\\n",
    });
    startGateway(Json::array({service("echo", echo)}), {"--script", script});
    writeResconf();
    startCli();
    Json list = login();
    ASSERT_EQ(list["services"].size(), 1u) << list.dump();
    EXPECT_EQ(list["services"][0]["name"], "echo");
    // The handwritten entry sets bindonstart, so the port is taken from the list without an open.
    // The round trip then shows that the remote port was put together correctly from both halves.
    EXPECT_TRUE(echoRoundTrip(list["services"][0]["real_local_port"].get<uint16_t>(), 1000, 4));
    EXPECT_FALSE(sawMsg(5)) << "no empty line may reach the protocol";
}

TEST_F(Session, Protocol1001WithoutOsNameAnswersUnknownOs) {
    const uint16_t echo = startEcho();
    startGateway(Json::array({service("echo", echo, {{"bindonstart", "1"}})}), {"--protocol", "1001"});
    writeResconf();
    startCli();
    login();
    // The gateway reports the line it received along with its own verdict, so the exact text and
    // its acceptance are checked separately.
    Json greeting = gatewayEvent("greeting");
    EXPECT_EQ(greeting["line"], "HELLO;1000;0401;1000;0000;0010;Unknown OS");
    EXPECT_EQ(greeting["valid"], true);
}

} // namespace
} // namespace e2e
