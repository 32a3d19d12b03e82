#pragma once
// The VNC authentication response (RFB's DES challenge-response).
#include <cstddef>
#include <cstdint>

inline constexpr size_t SSHHANDLER_VNC_CHALLENGE_SIZE = 16;
inline constexpr size_t SSHHANDLER_VNC_PASSWORD_MAX = 8;

// Encrypts the 16-byte challenge in place: each 8-byte half on its own with DES in ECB mode under
// the password padded with zero bytes to 8, every key byte bit-mirrored as VNC servers expect.
// The key schedule lives on the caller's stack and is wiped, so workers may authenticate at once.
// -1 (challenge untouched) when the password is longer than 8 bytes.
int sshhandler_vnc_des_response(uint8_t challenge[SSHHANDLER_VNC_CHALLENGE_SIZE], const char *password,
                                size_t password_length);
