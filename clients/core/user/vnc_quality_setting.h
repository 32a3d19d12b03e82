#pragma once
// The picture quality of VNC desktops, which the user picks in the view's menu and which is
// remembered for the user in <config dir>/vnc-view (a line "quality=auto", "quality=lossless" or
// "quality=jpeg:N", N from 0 to 9; other lines are kept as they are). A quality is
// SSHHANDLER_VNC_QUALITY_AUTOMATIC, SSHHANDLER_VNC_QUALITY_LOSSLESS or a JPEG quality 0 to 9.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vnc_quality {

// What the menu offers, in its order.
struct Choice {
    int quality;
    const char *label;
};
const std::vector<Choice> &menuChoices();

std::string toText(int quality);
std::optional<int> fromText(std::string_view text);

// The remembered quality in the file at path; automatic when there is none or it is unknown.
int load(const std::string &path);
// Remembers the quality in the file at path. 0, or -1 with errno.
int save(const std::string &path, int quality);
// <config dir>/vnc-view for saving, the folder created; "" without a usable one.
std::string settingPath();
// The quality remembered in the user's <config dir>/vnc-view; a folder that others may read is
// fine for it (the file holds no secret). Automatic when there is none.
int remembered();

// Desktops opened from now on start with the quality (the backend's encoding preference).
void applyToNewDesktops(int quality);

} // namespace vnc_quality
