// The RFB client straight against TigerVNC's Xvnc (no gateway in between), so a fault in the
// protocol or the DES response shows apart from the SSH path.
#include <gtest/gtest.h>

#include "common/sshhandler.h"
#include "tests/common/vnc/rfb_fixture.h"
#include "tests/common/vnc/xvnc.h"

namespace vnctest {
namespace {

constexpr uint16_t kWidth = 320;
constexpr uint16_t kHeight = 240;

class XvncDirect : public testing::Test {
protected:
    void SetUp() override {
        if (!Xvnc::available())
            GTEST_SKIP() << "Xvnc or vncpasswd not installed";
        std::string why;
        ASSERT_TRUE(m_xvnc.start("pelmora1", kWidth, kHeight, why)) << why;
    }
    Xvnc m_xvnc;
};

TEST_F(XvncDirect, RightPasswordGetsTheWholeFramebuffer) {
    std::vector<uint32_t> messages;
    ClientSpec client{m_xvnc.port(), "pelmora1",
                      [](const ClientOutcome &o) { return coversFramebuffer(o.rects, kWidth, kHeight); }};
    ClientOutcome outcome = runRfbClient(client, messages);
    EXPECT_EQ(kWidth, outcome.width);
    EXPECT_EQ(kHeight, outcome.height);
    EXPECT_TRUE(coversFramebuffer(outcome.rects, kWidth, kHeight)) << testing::PrintToString(outcome.rects);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(SSHHANDLER_MSG_VNC_READY, messages.front());
    EXPECT_EQ(outcome.rects.size() + 1, messages.size());
    EXPECT_EQ(-1, outcome.code) << outcome.text; // stopped by us, nothing went wrong
}

TEST_F(XvncDirect, WrongPasswordIsRefused) {
    std::vector<uint32_t> messages;
    ClientOutcome outcome = runRfbClient({m_xvnc.port(), "pelmora2"}, messages);
    EXPECT_EQ(SSHHANDLER_ERR_VNC, outcome.code);
    EXPECT_EQ("authentication failed (wrong password)", outcome.text);
    EXPECT_TRUE(messages.empty());
}

} // namespace
} // namespace vnctest
