#include "common/rfb/vnc_auth.h"

#include <cstring>
#include <nettle/des.h>

namespace {

uint8_t mirrored(uint8_t byte) {
    uint8_t out = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (byte & (1u << bit))
            out |= static_cast<uint8_t>(0x80u >> bit);
    return out;
}

} // namespace

int sshhandler_vnc_des_response(uint8_t challenge[SSHHANDLER_VNC_CHALLENGE_SIZE], const char *password,
                                size_t password_length) {
    if (password_length > SSHHANDLER_VNC_PASSWORD_MAX)
        return -1;
    uint8_t key[DES_KEY_SIZE] = {};
    for (size_t i = 0; i < password_length; ++i)
        key[i] = mirrored(static_cast<uint8_t>(password[i]));
    des_ctx schedule;
    // des_set_key reports weak keys; VNC has no say in the password, so they are used all the same.
    des_set_key(&schedule, key);
    des_encrypt(&schedule, SSHHANDLER_VNC_CHALLENGE_SIZE, challenge, challenge);
    explicit_bzero(key, sizeof key);
    explicit_bzero(&schedule, sizeof schedule);
    return 0;
}
