// The VNC view's picture quality, remembered for the user in the XDG config folder.
#include "clients/core/user/vnc_quality_setting.h"
#include "common/rfb/decode/rfb_decode.h"
#include "common/rfb/vnc_decode.h"
#include "tests/core/launch/test_helpers.h"
#include "tests/support/paths.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

std::string contents(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class VncQualitySetting : public testing::Test {
protected:
    std::string root = testsupport::makeTempDir("vnc_quality");
    ScopedEnv home{"HOME", root.c_str()};
    ScopedEnv config{"XDG_CONFIG_HOME", nullptr};
    void TearDown() override { std::filesystem::remove_all(root); }
};

// Every choice of the menu comes back as saved, from the user's own config folder.
TEST_F(VncQualitySetting, EveryMenuChoiceIsRemembered) {
    const std::string path = vnc_quality::settingPath();
    ASSERT_EQ(root + "/.config/pelmora/vnc-view", path);
    EXPECT_EQ(SSHHANDLER_VNC_QUALITY_AUTOMATIC, vnc_quality::load(path)); // nothing saved yet
    for (const vnc_quality::Choice &choice : vnc_quality::menuChoices()) {
        SCOPED_TRACE(choice.label);
        ASSERT_EQ(0, vnc_quality::save(path, choice.quality));
        EXPECT_EQ(choice.quality, vnc_quality::load(path));
    }
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 077);
    // A config folder that the user made readable to others still gives the choice back.
    EXPECT_EQ(vnc_quality::menuChoices().back().quality, vnc_quality::remembered());
    ASSERT_EQ(0, ::chmod((root + "/.config/pelmora").c_str(), 0755));
    EXPECT_EQ(vnc_quality::menuChoices().back().quality, vnc_quality::remembered());
}

// A file written by hand or by a later version: other lines stay, an unknown quality is automatic.
TEST_F(VncQualitySetting, OtherLinesStayAndUnknownValuesAreAutomatic) {
    const std::string path = root + "/vnc-view";
    std::ofstream(path) << "scale=1\nquality=jpeg:5\n";
    EXPECT_EQ(5, vnc_quality::load(path));
    ASSERT_EQ(0, vnc_quality::save(path, SSHHANDLER_VNC_QUALITY_LOSSLESS));
    EXPECT_EQ("scale=1\nquality=lossless\n", contents(path));
    for (const char *unknown : {"quality=jpeg:10\n", "quality=best\n", "quality=\n", "quality=jpeg:\n"}) {
        std::ofstream(path) << unknown;
        EXPECT_EQ(SSHHANDLER_VNC_QUALITY_AUTOMATIC, vnc_quality::load(path)) << unknown;
    }
}

// New desktops start with the chosen quality: JPEG asks for its quality level, lossless for none.
TEST_F(VncQualitySetting, NewDesktopsAskForTheQuality) {
    const auto asksForJpeg = [](int level) {
        const std::vector<uint8_t> message = sshhandler_vnc_set_encodings_bytes();
        const std::vector<uint8_t> wanted = rfb_set_encodings_message({RFB_ENCODING_JPEG_QUALITY_0 + level});
        return std::search(message.begin(), message.end(), wanted.begin() + 4, wanted.end()) != message.end();
    };
    vnc_quality::applyToNewDesktops(4);
    EXPECT_EQ(4, sshhandler_vnc_quality_setting());
    EXPECT_TRUE(asksForJpeg(4));
    vnc_quality::applyToNewDesktops(SSHHANDLER_VNC_QUALITY_LOSSLESS);
    for (int level = 0; level <= 9; ++level)
        EXPECT_FALSE(asksForJpeg(level)) << level;
    // Automatic starts lossless, until the worker has measured its link.
    vnc_quality::applyToNewDesktops(SSHHANDLER_VNC_QUALITY_AUTOMATIC);
    EXPECT_EQ(SSHHANDLER_VNC_QUALITY_AUTOMATIC, sshhandler_vnc_quality_setting());
    for (int level = 0; level <= 9; ++level)
        EXPECT_FALSE(asksForJpeg(level)) << level;
    vnc_quality::applyToNewDesktops(SSHHANDLER_VNC_QUALITY_LOSSLESS);
}

} // namespace
