// The host key's fingerprints in the client's MD5 form and OpenSSH's SHA256 form.
#include "common/ssh/host_key.h"

#include "common/runtime/runtime.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Turns a session's host key hashes into printable text and compares that text with a configured
// pin. sshhandler_hostkey_describe fills one info record through the formatting helpers, and
// sshhandler_hostkey_pin_matches then compares strings only, so the record must be filled first.
// sshhandler_hostkey_pin_form needs no session: it checks the spelling of a pin alone, and more
// strictly than the comparison does. Nothing here keeps state between calls.
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kSha256Bytes = 32;
// 32 bytes are 256 bits: 42 full base64 characters and one that carries 4 bits.
constexpr size_t kSha256Base64Length = 43;

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

// Sixteen pairs of digits and 15 colons make 47 characters, so the terminator takes the last of
// the 48 bytes. A byte 0x0a becomes "0a".
void sshhandler_ssh_format_fingerprint(const unsigned char *md5, char out[48]) {
    static const char digits[] = "0123456789abcdef";
    char *p = out;
    for (int i = 0; i < 16; ++i) {
        if (i > 0)
            *p++ = ':';
        *p++ = digits[md5[i] >> 4];
        *p++ = digits[md5[i] & 15];
    }
    *p = '\0';
}

std::string sshhandler_hostkey_sha256_text(const unsigned char *sha256) {
    std::string text = SSHHANDLER_SHA256_PIN_PREFIX;
    char *encoded = sshhandler_bin_to_base64(sha256, kSha256Bytes);
    if (!encoded)
        return "";
    std::string_view base64(encoded);
    // OpenSSH leaves the padding off.
    while (!base64.empty() && base64.back() == '=')
        base64.remove_suffix(1);
    // The view points into the encoded buffer, so the text must be copied before the buffer is
    // freed.
    text += base64;
    free(encoded);
    return text;
}

std::string sshhandler_hostkey_type_name(const unsigned char *blob, size_t length) {
    // The blob begins with the key type as an SSH string: a 32-bit big-endian length and the name.
    if (!blob || length < 4)
        return "";
    // Each high byte is widened before its shift, as blob[0] << 24 could overflow an int. The
    // bytes 00 00 00 0b give 11, the length of "ssh-ed25519".
    size_t name_length = static_cast<size_t>(blob[0]) << 24 | static_cast<size_t>(blob[1]) << 16 |
                         static_cast<size_t>(blob[2]) << 8 | blob[3];
    // The subtraction cannot wrap, because fewer than 4 bytes were turned away above.
    if (name_length == 0 || name_length > 64 || name_length > length - 4)
        return "";
    std::string name(reinterpret_cast<const char *>(blob + 4), name_length);
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, the second catches them.
    for (char c : name)
        if (c <= ' ' || c >= 0x7f)
            return "";
    return name;
}

bool sshhandler_hostkey_describe(LIBSSH2_SESSION *session, sshhandler_hostkey_info &info) {
    if (!session)
        return false;
    const char *md5 = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_MD5);
    const char *sha256 = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256);
    if (!md5 || !sha256)
        return false;
    char md5_text[48];
    sshhandler_ssh_format_fingerprint(reinterpret_cast<const unsigned char *>(md5), md5_text);
    info.md5 = md5_text;
    info.sha256 = sshhandler_hostkey_sha256_text(reinterpret_cast<const unsigned char *>(sha256));
    size_t blob_length = 0;
    int type = 0;
    const char *blob = libssh2_session_hostkey(session, &blob_length, &type);
    // An unreadable blob only leaves the type empty; the result depends on the hashes alone.
    info.type = sshhandler_hostkey_type_name(reinterpret_cast<const unsigned char *>(blob), blob ? blob_length : 0);
    return !info.sha256.empty();
}

bool sshhandler_hostkey_pin_matches(const char *pin, const sshhandler_hostkey_info &key) {
    if (!pin)
        return false;
    std::string_view text(pin);
    // The prefix settles the form: a failed SHA-256 comparison never falls back to MD5.
    if (text.starts_with(SSHHANDLER_SHA256_PIN_PREFIX))
        return !key.sha256.empty() && text == key.sha256;
    return key.md5.size() == SSHHANDLER_MD5_PIN_LENGTH && text.size() >= SSHHANDLER_MD5_PIN_LENGTH &&
           text.substr(0, SSHHANDLER_MD5_PIN_LENGTH) == key.md5;
}

sshhandler_pin_form sshhandler_hostkey_pin_form(const std::string &pin) {
    if (pin.starts_with(SSHHANDLER_SHA256_PIN_PREFIX)) {
        std::string_view base64 = std::string_view(pin).substr(std::strlen(SSHHANDLER_SHA256_PIN_PREFIX));
        // This also guarantees that back() below has a character to read. A final 'E' (index 4)
        // passes, 'B' (index 1) does not.
        if (base64.size() != kSha256Base64Length)
            return sshhandler_pin_form::invalid;
        for (char c : base64)
            if (kBase64.find(c) == std::string_view::npos)
                return sshhandler_pin_form::invalid;
        // The last character's two low bits lie beyond the hash: an encoder always leaves them zero.
        return kBase64.find(base64.back()) % 4 == 0 ? sshhandler_pin_form::sha256 : sshhandler_pin_form::invalid;
    }
    if (pin.size() != SSHHANDLER_MD5_PIN_LENGTH)
        return sshhandler_pin_form::invalid;
    for (size_t i = 0; i < pin.size(); ++i) {
        // Colons belong at indexes 2, 5, up to 44; the last index, 46, is a digit.
        bool colon_place = i % 3 == 2;
        if (colon_place ? pin[i] != ':' : !is_lower_hex(pin[i]))
            return sshhandler_pin_form::invalid;
    }
    return sshhandler_pin_form::md5;
}
