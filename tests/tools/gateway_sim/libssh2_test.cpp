// The simulator against libssh2 1.10, the client library of the Pelmora backend: the algorithms
// the client insists on, every host key type with its MD5 fingerprint, and the token prompt.
#include "tests/tools/gateway_sim/GatewayProcess.h"
#include "tests/tools/gateway_sim/Libssh2Login.h"

#include <gtest/gtest.h>

namespace gwtest {
namespace {

std::string hexFingerprint(const char *hash) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        auto b = static_cast<unsigned char>(hash[i]);
        if (i)
            text += ':';
        text += hex[b >> 4];
        text += hex[b & 0x0f];
    }
    return text;
}

TEST(Libssh2Client, LogsInWithTheClientsAlgorithmsOnEveryHostKeyType) {
    Libssh2Init init;
    for (const char *type : {"ed25519", "ecdsa", "rsa"}) {
        SCOPED_TRACE(type);
        TempDir dir;
        GatewayProcess gateway;
        ASSERT_TRUE(gateway.start(dir, servicesFor({{"web", 80}}), {"--hostkey-type", type})) << gateway.error;
        testsupport::Fd fd = testsupport::connectLoopback(gateway.port);
        ASSERT_TRUE(fd);
        SessionPtr session(libssh2_session_init());
        ASSERT_TRUE(session);
        LIBSSH2_SESSION *s = session.get();
        ASSERT_EQ(libssh2_session_method_pref(s, LIBSSH2_METHOD_COMP_CS, "none"), 0);
        ASSERT_EQ(libssh2_session_method_pref(s, LIBSSH2_METHOD_COMP_SC, "none"), 0);
        ASSERT_EQ(libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_CS, "aes256-cbc"), 0);
        ASSERT_EQ(libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_SC, "aes256-cbc"), 0);
        ASSERT_EQ(libssh2_session_handshake(s, fd.get()), 0);
        EXPECT_STREQ(libssh2_session_methods(s, LIBSSH2_METHOD_CRYPT_SC), "aes256-cbc");
        const char *hash = libssh2_hostkey_hash(s, LIBSSH2_HOSTKEY_HASH_MD5);
        ASSERT_NE(hash, nullptr);
        EXPECT_EQ(hexFingerprint(hash), gateway.md5);

        const char *methods = libssh2_userauth_list(s, "alice", 5);
        ASSERT_NE(methods, nullptr);
        EXPECT_STREQ(methods, "keyboard-interactive");
        ASSERT_EQ(libssh2_userauth_keyboard_interactive(s, "alice", answerTokenPrompt), 0);

        LIBSSH2_CHANNEL *channel = libssh2_channel_open_session(s);
        ASSERT_NE(channel, nullptr);
        ASSERT_EQ(libssh2_channel_shell(channel), 0);
        char buf[64] = {};
        ssize_t n = libssh2_channel_read(channel, buf, 24);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "HELLO;1000;gateway-sim\r\n");
        libssh2_channel_free(channel);
    }
}

} // namespace
} // namespace gwtest
