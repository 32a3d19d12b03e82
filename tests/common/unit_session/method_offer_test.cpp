// What the client's SSH handshake offers, read from its real KEXINIT packet: the fixed cipher and
// compression, and no algorithm with a known weakness.
#include "common/ssh/ssh_session.h"
#include "tests/support/backend_log.h"
#include "tests/support/tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

// The ten name-lists of a KEXINIT payload (RFC 4253, 7.1), split at commas.
using NameLists = std::vector<std::vector<std::string>>;

// Reads a big-endian number at the offset and moves the offset past it. When fewer than four bytes
// are left, both the offset and the value stay untouched.
bool readUint32(const std::string &bytes, size_t &at, uint32_t &value) {
    if (at + 4 > bytes.size())
        return false;
    uint32_t big = 0;
    // The offset can be any byte of the payload, so the number is copied out instead of read
    // through a possibly misaligned pointer.
    std::memcpy(&big, bytes.data() + at, 4);
    value = ntohl(big);
    at += 4;
    return true;
}

// Gives ten lists or none: a list running past the payload throws away those already read, so the
// caller can tell success by the size alone.
NameLists parseKexInit(const std::string &payload) {
    NameLists lists;
    if (payload.empty() || payload[0] != 20) // SSH_MSG_KEXINIT
        return lists;
    // One byte of message number and 16 of cookie put the first list's length at offset 17.
    size_t at = 1 + 16; // the cookie
    for (int k = 0; k < 10; ++k) {
        uint32_t length = 0;
        if (!readUint32(payload, at, length) || at + length > payload.size())
            return {};
        std::vector<std::string> names;
        std::istringstream text(payload.substr(at, length));
        // An empty list gives no names at all, not one empty name.
        for (std::string name; std::getline(text, name, ',');)
            names.push_back(name);
        lists.push_back(names);
        at += length;
    }
    return lists;
}

// Plays the server's part up to the client's KEXINIT, which it hands back unencrypted.
std::string clientKexInit() {
    // Declared before the server, so it outlives the handler that writes to it through the
    // reference.
    std::string payload;
    testsupport::TcpServer server([&payload](int fd) {
        const std::string banner = "SSH-2.0-OfferProbe\r\n";
        if (!testsupport::sendAll(fd, banner.data(), banner.size()))
            return;
        char c = 0;
        std::string line;
        // Read byte by byte, because the binary packet may follow the banner directly and none of
        // its bytes may be swallowed here.
        while (testsupport::recvExact(fd, &c, 1, 10000) && c != '\n')
            line.push_back(c);
        std::string head(4, '\0');
        if (!testsupport::recvExact(fd, head.data(), 4, 10000))
            return;
        size_t at = 0;
        uint32_t length = 0;
        readUint32(head, at, length);
        // The length comes off the wire, so it is bounded before it sizes a buffer. Two bytes are
        // the least that hold a padding length and a message number.
        if (length < 2 || length > 65536)
            return;
        std::string packet(length, '\0');
        if (!testsupport::recvExact(fd, packet.data(), length, 10000))
            return;
        const auto padding = static_cast<unsigned char>(packet[0]);
        // The packet is one byte of padding length, the payload, then the padding. With length 20
        // and padding 6 the payload has 13 bytes; the check keeps the subtraction from wrapping
        // below zero.
        if (1u + padding <= length)
            payload = packet.substr(1, length - 1 - padding);
    });
    testsupport::BackendWithLog backend(0);
    testsupport::Fd fd = testsupport::connectLoopback(server.port());
    EXPECT_TRUE(fd);
    LIBSSH2_SESSION *session = nullptr;
    // The probe never answers with its own KEXINIT: the handshake fails once it closes.
    EXPECT_NE(sshhandler_ssh_init_session(&session, fd.get(), 10000), 0);
    if (session)
        sshhandler_ssh_release_session(session, fd.get(), "probe", false);
    return payload;
}

TEST(MethodOffer, FixedCipherAndCompressionAndNoWeakAlgorithm) {
    const NameLists lists = parseKexInit(clientKexInit());
    // Has to be an ASSERT: the lines below index the lists up to 7.
    ASSERT_EQ(lists.size(), 10u) << "no KEXINIT from the client";
    const std::vector<std::string> &kex = lists[0], &hostKeys = lists[1];
    // RFC 4253 orders the lists as key exchange, host key, then pairs for the two directions:
    // ciphers 2 and 3, MACs 4 and 5, compression 6 and 7.
    for (int k : {2, 3})
        EXPECT_EQ(lists[k], std::vector<std::string>{"aes256-cbc"});
    for (int k : {6, 7})
        EXPECT_EQ(lists[k], std::vector<std::string>{"none"});
    ASSERT_FALSE(kex.empty());
    EXPECT_EQ(kex.front(), "curve25519-sha256");
    EXPECT_EQ(lists[4], lists[5]);
    EXPECT_EQ(lists[4], (std::vector<std::string>{"hmac-sha2-256", "hmac-sha2-512"}));
    for (const char *weak :
         {"diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1"})
        EXPECT_EQ(std::count(kex.begin(), kex.end(), weak), 0) << weak;
    EXPECT_EQ(std::count(hostKeys.begin(), hostKeys.end(), "ssh-dss"), 0);
    // A count of exactly one also rules out an algorithm offered twice.
    for (const char *wanted : {"ssh-ed25519", "ecdsa-sha2-nistp256"})
        EXPECT_EQ(std::count(hostKeys.begin(), hostKeys.end(), wanted), 1) << wanted;
}

} // namespace
