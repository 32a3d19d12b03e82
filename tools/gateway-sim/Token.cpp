/*
 * Computes the response to a challenge code, makes random codes and passwords, and checks codes
 * and secrets. The functions keep no state between calls and lean on OpenSSL for HMAC, random
 * bytes and comparison. When OpenSSL reports a failure of the HMAC or the random source, the code
 * throws std::runtime_error and returns no value.
 */
#include "tools/gateway-sim/Token.h"

#include "common/util/hex.h"

#include <cctype>
#include <cstdint>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace gwsim {

namespace {

void randomBytes(unsigned char *out, int len) {
    if (RAND_bytes(out, len) != 1)
        throw std::runtime_error("no random bytes available");
}

} // namespace

std::string demoTokenResponse(std::string_view code, std::string_view secret) {
    std::string message(code);
    for (char &c : message)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    unsigned char digest[32];
    unsigned int digestLen = sizeof digest;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char *>(message.data()), message.size(), digest, &digestLen))
        throw std::runtime_error("HMAC-SHA256 failed");
    // The offset is 0 to 15, so the four bytes read end at index 18 at most, inside the 32-byte
    // digest. Masking the first byte with 0x7f keeps the value below 2^31.
    unsigned offset = digest[31] & 0x0f;
    uint32_t value = (static_cast<uint32_t>(digest[offset] & 0x7f) << 24) |
                     (static_cast<uint32_t>(digest[offset + 1]) << 16) |
                     (static_cast<uint32_t>(digest[offset + 2]) << 8) | static_cast<uint32_t>(digest[offset + 3]);
    char text[16];
    // A value of 1200000042 becomes 00000042.
    snprintf(text, sizeof text, "%08u", value % 100000000u);
    return text;
}

std::string randomFlickerCode(int pairs) {
    static const char hex[] = "0123456789ABCDEF";
    std::string code;
    unsigned char byte = 0;
    for (int i = 0; i < pairs; ++i) {
        randomBytes(&byte, 1);
        // Four byte values map onto each result, so 00 to 3F stay equally likely; byte AB gives
        // 2B.
        unsigned value = byte & 0x3f;
        code += hex[value >> 4];
        code += hex[value & 0x0f];
    }
    return code;
}

bool isValidFlickerCode(std::string_view code) {
    if (code.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < code.size(); i += 2) {
        std::optional<uint8_t> value = hex_value(code.substr(i, 2));
        if (!value || *value > 0x3f)
            return false;
    }
    return true;
}

std::string randomOneTimePassword() {
    static const char hex[] = "0123456789abcdef";
    unsigned char bytes[16];
    randomBytes(bytes, sizeof bytes);
    std::string otp;
    for (unsigned char b : bytes) {
        otp += hex[b >> 4];
        otp += hex[b & 0x0f];
    }
    return otp;
}

bool secretsEqual(std::string_view a, std::string_view b) {
    // The size test comes first because CRYPTO_memcmp reads a.size() bytes from both sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace gwsim
