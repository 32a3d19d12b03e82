// The RFB client steps against scripted servers: every protocol path Xvnc cannot be made to take.
#include <gtest/gtest.h>

#include "common/rfb/vnc_decode.h"
#include "common/sshhandler.h"
#include "tests/common/vnc/rfb_fixture.h"

namespace vnctest {
namespace {

// What the client sends after a 3.8 greeting, VNC authentication of challenge 00..0f with
// "password" and a 64x48 ServerInit (the response bytes from OpenSSL, as in vnc_auth_test.cpp).
const Bytes kClientHandshake =
    Bytes("RFB 003.007\n") + Bytes(1, '\x02') +
    Bytes("\xb8\x66\x92\x41\x25\xc8\xee\xbb\x9d\xeb\xc1\xdb\x61\xc5\x38\xe2", 16) + Bytes(1, '\x01') +
    Bytes("\0\0\0\0\x20\x18\0\x01\0\xff\0\xff\0\xff\x10\x08\0\0\0\0", 20) + Bytes("\x03\0\0\0\0\0\0\x40\0\x30", 10);

// The incremental request for the whole 64x48 framebuffer that follows every update.
const Bytes kNextUpdateRequest("\x03\x01\0\0\0\0\0\x40\0\x30", 10);

// SetEncodings, which goes before the first incremental request.
Bytes setEncodings() {
    const std::vector<uint8_t> bytes = sshhandler_vnc_set_encodings_bytes();
    return Bytes(bytes.begin(), bytes.end());
}

Bytes times(int count, const Bytes &bytes) {
    Bytes all;
    for (int i = 0; i < count; ++i)
        all += bytes;
    return all;
}

const std::string kEof = "remote server disconnected (eof)";

struct FailureCase {
    const char *what;
    ServerScript script;
    std::optional<std::string> vncPass;
    int32_t code;
    std::string text;   // the tunnel's last error (prefix)
    size_t clientBytes; // what the client sent before it gave up
    bool ready;         // message 802 was sent
};

ServerScript with(const std::function<void(ServerScript &)> &change) {
    ServerScript script;
    change(script);
    return script;
}

std::ostream &operator<<(std::ostream &out, const FailureCase &c) {
    return out << c.what;
}

class RfbClientFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(RfbClientFailure, EndsWithItsReason) {
    const FailureCase &c = GetParam();
    ScriptedRfbServer server(c.script);
    std::vector<uint32_t> messages;
    ClientOutcome outcome = runRfbClient({server.port(), c.vncPass}, messages);

    EXPECT_EQ(c.code, outcome.code);
    EXPECT_EQ(c.text, outcome.text.substr(0, c.text.size())) << outcome.text;
    EXPECT_TRUE(outcome.rects.empty());
    EXPECT_EQ(c.ready ? std::vector<uint32_t>{SSHHANDLER_MSG_VNC_READY} : std::vector<uint32_t>{}, messages);
    Bytes received = server.received();
    EXPECT_EQ(kClientHandshake.substr(0, c.clientBytes), received);
}

const std::string kPassword = "password";

INSTANTIATE_TEST_SUITE_P(
    Scripts, RfbClientFailure,
    testing::Values(
        FailureCase{"version_3_3", with([](ServerScript &s) { s.version = "RFB 003.003\n"; }), kPassword,
                    SSHHANDLER_ERR_VNC, "rfb server too old (<3.7)", 0, false},
        FailureCase{"not_rfb", with([](ServerScript &s) { s.version = "HTTP/1.1 200"; }), kPassword, SSHHANDLER_ERR_VNC,
                    "wrong rfb server greeting", 0, false},
        FailureCase{"short_greeting", with([](ServerScript &s) { s.version = "RFB 003"; }), kPassword,
                    SSHHANDLER_ERR_VNC, "no greeting from rfb server", 0, false},
        FailureCase{"only_security_none", with([](ServerScript &s) { s.securityTypes = Bytes(1, '\x01'); }), kPassword,
                    SSHHANDLER_ERR_VNC, "server does not support password authentication", 12, false},
        FailureCase{"security_result_1", with([](ServerScript &s) { s.securityResult = 1; }), kPassword,
                    SSHHANDLER_ERR_VNC, "authentication failed (wrong password)", 29, false},
        FailureCase{"security_result_256", with([](ServerScript &s) { s.securityResult = 256; }), kPassword,
                    SSHHANDLER_ERR_VNC, "authentication failed (wrong password)", 29, false},
        FailureCase{"security_result_high_byte", with([](ServerScript &s) { s.securityResult = 0x01000000; }),
                    kPassword, SSHHANDLER_ERR_VNC, "authentication failed (wrong password)", 29, false},
        // Nine characters are refused before any response leaves the client.
        FailureCase{"password_of_nine", ServerScript{}, std::string("password9"), SSHHANDLER_ERR_VNC,
                    "no vnc password given in service", 13, false},
        FailureCase{"no_password", ServerScript{}, std::nullopt, SSHHANDLER_ERR_VNC, "no vnc password given in service",
                    13, false},
        FailureCase{"huge_desktop_name", with([](ServerScript &s) { s.announcedNameLength = 0xffffffffu; }), kPassword,
                    SSHHANDLER_ERR_VNC, "desktop name too long (4294967295 bytes", 30, false},
        FailureCase{"framebuffer_too_wide", with([](ServerScript &s) { s.width = 16385; }), kPassword,
                    SSHHANDLER_ERR_VNC, "framebuffer too large (16385x48, at most 16384x16384)", 30, false},
        FailureCase{"framebuffer_too_high", with([](ServerScript &s) { s.height = 65535; }), kPassword,
                    SSHHANDLER_ERR_VNC, "framebuffer too large (64x65535, at most 16384x16384)", 30, false},
        FailureCase{"rectangle_outside_framebuffer",
                    with([](ServerScript &s) { s.afterHandshake = framebufferUpdate({rectangle(60, 0, 5, 1, 0, 7)}); }),
                    kPassword, SSHHANDLER_ERR_VNC, "framebufferupdate rectangle 5x1 at 60,0 outside the 64x48", 60,
                    true},
        FailureCase{"rectangle_wrapping_16_bits", with([](ServerScript &s) {
                        s.afterHandshake = framebufferUpdate({rectangle(1, 65535, 1, 2, 0, 7, 0)});
                    }),
                    kPassword, SSHHANDLER_ERR_VNC, "framebufferupdate rectangle 1x2 at 1,65535 outside", 60, true},
        FailureCase{"truncated_pixels", with([](ServerScript &s) {
                        s.afterHandshake = framebufferUpdate({rectangle(0, 0, 8, 8, 0, 7, 100)});
                    }),
                    kPassword, SSHHANDLER_ERR_VNC, "cant read framebufferupdate rectangle", 60, true},
        FailureCase{"truncated_update_header", with([](ServerScript &s) { s.afterHandshake = Bytes(2, '\0'); }),
                    kPassword, SSHHANDLER_ERR_VNC, "cant read framebufferupdate number of rectangles", 60, true},
        FailureCase{"server_closes_after_init", ServerScript{}, kPassword, SSHHANDLER_ERR_REMOTE_DISCONNECTED, kEof, 60,
                    true}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.what); });

// Updates with Bell messages in between and an update of no rectangles: every rectangle, and only
// those, is handed over in order, each released by the consumer before the next replaces it.
TEST(RfbClientUpdates, HandsOverEveryRectangleInOrder) {
    ServerScript script;
    script.afterHandshake = bell() + framebufferUpdate({}) + bell() +
                            framebufferUpdate({rectangle(0, 0, 64, 48, 0, 0x11)}) + bell() + bell() +
                            framebufferUpdate({rectangle(3, 4, 5, 6, 0, 0x22), rectangle(63, 47, 1, 1, 0, 0x33)});
    ScriptedRfbServer server(script);
    std::vector<uint32_t> messages;
    ClientOutcome outcome = runRfbClient({server.port(), kPassword}, messages);

    std::vector<HandedRect> expected{{0, 0, 64, 48, 0, Bytes(64 * 48 * 4, '\x11')},
                                     {3, 4, 5, 6, 0, Bytes(5 * 6 * 4, '\x22')},
                                     {63, 47, 1, 1, 0, Bytes(4, '\x33')}};
    EXPECT_EQ(expected, outcome.rects);
    EXPECT_EQ((std::vector<uint32_t>{SSHHANDLER_MSG_VNC_READY, SSHHANDLER_MSG_VNC_RECT, SSHHANDLER_MSG_VNC_RECT,
                                     SSHHANDLER_MSG_VNC_RECT}),
              messages);
    EXPECT_EQ(SSHHANDLER_ERR_REMOTE_DISCONNECTED, outcome.code);
    EXPECT_EQ(kEof, outcome.text);
    EXPECT_EQ(64, outcome.width);
    EXPECT_EQ(48, outcome.height);
    EXPECT_EQ("fixture", outcome.name);
    // The screen stays live: every update, the empty one too, is followed by the next request.
    EXPECT_EQ(kClientHandshake + setEncodings() + times(3, kNextUpdateRequest), server.received());
}

// A resize (DesktopSize, then ExtendedDesktopSize) is followed: the request after it asks for the
// whole new framebuffer, not only its changes; the next one is incremental again.
TEST(RfbClientUpdates, AResizeIsFollowedByAFullRequestOfTheNewSize) {
    // ExtendedDesktopSize: one screen (id, x, y, width, height, flags) of the new size.
    const Bytes screen = Bytes("\x01\0\0\0", 4) + Bytes("\0\0\0\x01\0\0\0\0\0\x10\0\x08\0\0\0\0", 16);
    ServerScript script;
    script.afterHandshake =
        framebufferUpdate({rectangle(0, 0, 64, 48, 0, 0x11)}) +
        framebufferUpdate({rectangle(0, 0, 32, 16, RFB_ENCODING_DESKTOP_SIZE, 0, 0)}) +
        framebufferUpdate({rectangle(0, 0, 32, 16, 0, 0x22)}) +
        framebufferUpdate({rectangle(0, 0, 16, 8, RFB_ENCODING_EXTENDED_DESKTOP_SIZE, 0, 0) + screen}) +
        framebufferUpdate({});
    ScriptedRfbServer server(script);
    std::vector<uint32_t> messages;
    ClientOutcome outcome = runRfbClient({server.port(), kPassword}, messages);

    ASSERT_EQ(kEof, outcome.text);
    ASSERT_EQ(4u, outcome.rects.size());
    EXPECT_EQ((HandedRect{0, 0, 32, 16, SSHHANDLER_VNC_RECT_RESIZE, Bytes(32 * 16 * 4, '\0')}), outcome.rects[1]);
    EXPECT_EQ((HandedRect{0, 0, 16, 8, SSHHANDLER_VNC_RECT_RESIZE, Bytes(16 * 8 * 4, '\0')}), outcome.rects[3]);
    const Bytes fullOf32x16("\x03\0\0\0\0\0\0\x20\0\x10", 10);
    const Bytes changesOf32x16("\x03\x01\0\0\0\0\0\x20\0\x10", 10);
    const Bytes fullOf16x8("\x03\0\0\0\0\0\0\x10\0\x08", 10);
    const Bytes changesOf16x8("\x03\x01\0\0\0\0\0\x10\0\x08", 10);
    // From the second update on, the request for the changes goes out as the update begins, for
    // the size known then; an update that resized asks for the whole new framebuffer after it.
    EXPECT_EQ(kClientHandshake + setEncodings() + kNextUpdateRequest + kNextUpdateRequest + fullOf32x16 +
                  changesOf32x16 + changesOf32x16 + fullOf16x8 + changesOf16x8,
              server.received());
}

// Legal RFB that a naive reader gets wrong: an empty desktop name, a rectangle of no pixels, a
// newer server version, clipboard text full of zero bytes (which are not update messages), and
// a pseudo-encoding number that is handed over untouched.
TEST(RfbClientUpdates, AcceptsEmptyNamesEmptyRectanglesAndClipboardText) {
    ServerScript script;
    script.version = "RFB 004.001\n";
    script.securityTypes = Bytes("\x01\x10\x02", 3);
    script.name.clear();
    script.afterHandshake = serverCutText(Bytes(40, '\0')) + framebufferUpdate({rectangle(10, 10, 0, 0, -239, 0)}) +
                            framebufferUpdate({rectangle(1, 2, 2, 1, 0, 0x44)});
    ScriptedRfbServer server(script);
    std::vector<uint32_t> messages;
    ClientOutcome outcome = runRfbClient({server.port(), kPassword}, messages);

    std::vector<HandedRect> expected{{10, 10, 0, 0, -239, {}}, {1, 2, 2, 1, 0, Bytes(8, '\x44')}};
    EXPECT_EQ(expected, outcome.rects);
    EXPECT_EQ(kEof, outcome.text);
    EXPECT_EQ("", outcome.name);
    EXPECT_EQ(kClientHandshake + setEncodings() + times(2, kNextUpdateRequest), server.received());
}

// Input from the user interface has a path of its own that wakes the worker at once: keys, the
// pointer and the clipboard reach the server as RFB client messages, in order, beside the update
// requests; the server's clipboard text comes to the user interface as 807.
TEST(RfbClientInput, ReachesTheServerAndTheClipboardComesBack) {
    const Bytes input = Bytes("\x04\x01\0\0\0\0\0\x61", 8) + Bytes("\x04\0\0\0\0\0\0\x61", 8) + // 'a' down, up
                        Bytes("\x05\x01\0\x0a\0\x14", 6) +                                      // left button at 10,20
                        Bytes("\x06\0\0\0\0\0\0\x05", 8) + "caf\xe9!";                          // Latin-1 text
    ServerScript script;
    script.afterHandshake = serverCutText("from the server") + framebufferUpdate({rectangle(0, 0, 1, 1, 0, 1)});
    script.awaitAfterScript = setEncodings().size() + kNextUpdateRequest.size() + input.size();
    ScriptedRfbServer server(script);
    std::vector<uint32_t> messages;
    ClientOutcome outcome = runRfbClient({server.port(), kPassword,
                                          [](const ClientOutcome &) {
                                              // The fixture's tunnels have tid 0.
                                              EXPECT_EQ(0, sshhandler_vnc_key(0, 'a', 1));
                                              EXPECT_EQ(0, sshhandler_vnc_key(0, 'a', 0));
                                              EXPECT_EQ(0, sshhandler_vnc_pointer(0, 1, 10, 20));
                                              EXPECT_EQ(0, sshhandler_vnc_cut_text(0, "caf\xe9!", 5));
                                              return false;
                                          }},
                                         messages);

    EXPECT_EQ(kEof, outcome.text);
    EXPECT_EQ((std::vector<uint32_t>{SSHHANDLER_MSG_VNC_READY, SSHHANDLER_MSG_VNC_CUT_TEXT, SSHHANDLER_MSG_VNC_RECT}),
              messages);
    EXPECT_EQ(kClientHandshake + setEncodings() + kNextUpdateRequest + input, server.received());
    // No worker of that tid runs any more: input is refused, not queued for ever.
    EXPECT_EQ(-1, sshhandler_vnc_key(0, 'a', 1));
    EXPECT_EQ(-1, sshhandler_vnc_cut_text(0, "x", SSHHANDLER_VNC_MAX_CUT_TEXT + 1));
}

// Several workers authenticate and hand over at once; each gets its own rectangles.
TEST(RfbClientUpdates, WorkersRunSideBySide) {
    constexpr int kWorkers = 4;
    std::vector<std::unique_ptr<ScriptedRfbServer>> servers;
    std::vector<ClientSpec> clients;
    for (int i = 0; i < kWorkers; ++i) {
        ServerScript script;
        std::vector<Bytes> rects;
        for (uint16_t r = 0; r < 8; ++r)
            rects.push_back(rectangle(r, static_cast<uint16_t>(i), 2, 1, 0, static_cast<uint8_t>(i)));
        script.afterHandshake = framebufferUpdate(rects);
        servers.push_back(std::make_unique<ScriptedRfbServer>(script));
        clients.push_back({servers.back()->port(), kPassword});
    }
    std::vector<uint32_t> messages;
    std::vector<ClientOutcome> outcomes = runRfbClients(clients, messages);
    for (int i = 0; i < kWorkers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kEof, outcomes[i].text);
        ASSERT_EQ(8u, outcomes[i].rects.size());
        for (uint16_t r = 0; r < 8; ++r)
            EXPECT_EQ((HandedRect{r, static_cast<uint16_t>(i), 2, 1, 0, Bytes(8, static_cast<char>(i))}),
                      outcomes[i].rects[r]);
        EXPECT_EQ(kClientHandshake + setEncodings() + kNextUpdateRequest, servers[i]->received());
    }
    EXPECT_EQ(size_t{kWorkers * (1 + 8)}, messages.size());
}

} // namespace
} // namespace vnctest
