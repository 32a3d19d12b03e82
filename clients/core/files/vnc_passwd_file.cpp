#include "clients/core/files/vnc_passwd_file.h"

#include "common/rfb/vnc_auth.h"

#include <algorithm>
#include <cstring>

namespace {
// Part of the file format, the same in every VNC implementation; not a secret.
constexpr char VNCPASSWD_KEY[SSHHANDLER_VNC_PASSWORD_MAX] = {23, 82, 107, 6, 35, 78, 88, 7};
} // namespace

std::string vncPasswdFileContents(const std::string &password) {
    // The file is the VNC response function with the roles swapped: the fixed key is the
    // "password" and the padded password the "challenge".
    uint8_t block[SSHHANDLER_VNC_CHALLENGE_SIZE] = {};
    std::memcpy(block, password.data(), std::min(password.size(), SSHHANDLER_VNC_PASSWORD_MAX));
    sshhandler_vnc_des_response(block, VNCPASSWD_KEY, sizeof VNCPASSWD_KEY);
    std::string contents(reinterpret_cast<const char *>(block), SSHHANDLER_VNC_PASSWORD_MAX);
    explicit_bzero(block, sizeof block);
    return contents;
}
