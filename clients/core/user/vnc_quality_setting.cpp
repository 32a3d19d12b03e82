#include "clients/core/user/vnc_quality_setting.h"

#include "clients/core/files/private_file.h"
#include "clients/core/user/user_dirs.h"
#include "common/sshhandler.h"

#include <fstream>
#include <sstream>

namespace vnc_quality {

namespace {

constexpr const char *FILE_NAME = "vnc-view";
constexpr std::string_view KEY = "quality=";
constexpr std::string_view JPEG = "jpeg:";
// RFB's number for Tight, the encoding that carries JPEG.
constexpr int32_t TIGHT = 7;

std::vector<std::string> readLines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

const std::vector<Choice> &menuChoices() {
    static const std::vector<Choice> choices = {
        {SSHHANDLER_VNC_QUALITY_AUTOMATIC, "Automatic (JPEG on a slow link)"},
        {SSHHANDLER_VNC_QUALITY_LOSSLESS, "Lossless"},
        {9, "JPEG, best quality (9)"},
        {8, "JPEG, quality 8"},
        {6, "JPEG, quality 6"},
        {4, "JPEG, quality 4"},
        {2, "JPEG, smallest (2)"},
    };
    return choices;
}

std::string toText(int quality) {
    if (quality == SSHHANDLER_VNC_QUALITY_AUTOMATIC)
        return "auto";
    if (quality == SSHHANDLER_VNC_QUALITY_LOSSLESS)
        return "lossless";
    return std::string(JPEG) + std::to_string(quality);
}

std::optional<int> fromText(std::string_view text) {
    if (text == "auto")
        return SSHHANDLER_VNC_QUALITY_AUTOMATIC;
    if (text == "lossless")
        return SSHHANDLER_VNC_QUALITY_LOSSLESS;
    if (text.size() == JPEG.size() + 1 && text.substr(0, JPEG.size()) == JPEG && text.back() >= '0' &&
        text.back() <= '9')
        return text.back() - '0';
    return std::nullopt;
}

int load(const std::string &path) {
    int quality = SSHHANDLER_VNC_QUALITY_AUTOMATIC;
    for (const std::string &line : readLines(path))
        if (line.rfind(KEY, 0) == 0)
            quality = fromText(std::string_view(line).substr(KEY.size())).value_or(SSHHANDLER_VNC_QUALITY_AUTOMATIC);
    return quality;
}

int save(const std::string &path, int quality) {
    std::ostringstream out;
    for (const std::string &line : readLines(path))
        if (line.rfind(KEY, 0) != 0)
            out << line << '\n';
    out << KEY << toText(quality) << '\n';
    return writePrivateFile(path, out.str());
}

std::string settingPath() {
    const std::string dir = user_dirs::configDir();
    return dir.empty() ? std::string() : dir + "/" + FILE_NAME;
}

int remembered() {
    return load(user_dirs::configFileToRead(FILE_NAME));
}

void applyToNewDesktops(int quality) {
    sshhandler_vnc_set_encoding_preference(TIGHT, quality, -1);
}

} // namespace vnc_quality
