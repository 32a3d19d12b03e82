#pragma once
// The gateway's host key as the client pins it: the MD5 colon form ("aa:bb:...", 47 characters)
// that the client always accepted, and OpenSSH's "SHA256:<base64 without padding>" form that
// `ssh-keygen -l` and `ssh-keyscan` print today.
#include <libssh2.h>

#include <cstddef>
#include <string>

inline constexpr size_t SSHHANDLER_MD5_PIN_LENGTH = 47;
inline constexpr const char *SSHHANDLER_SHA256_PIN_PREFIX = "SHA256:";

// What a session's host key looks like in every form the client and its tools show.
struct sshhandler_hostkey_info {
    std::string md5;    // "aa:bb:..." (47 characters)
    std::string sha256; // "SHA256:..." (50 characters)
    std::string type;   // the key's SSH name, such as "ssh-ed25519"
};

// The forms of the session's host key; false when the session has none (no handshake yet).
bool sshhandler_hostkey_describe(LIBSSH2_SESSION *session, sshhandler_hostkey_info &info);

// "aa:bb:..." (47 characters) for a 16-byte MD5 hash.
void sshhandler_ssh_format_fingerprint(const unsigned char *md5, char out[48]);

// "SHA256:" and the unpadded base64 of a 32-byte SHA-256 hash.
std::string sshhandler_hostkey_sha256_text(const unsigned char *sha256);

// The SSH name at the start of a public key blob ("ssh-ed25519"), or "" when the blob is damaged.
std::string sshhandler_hostkey_type_name(const unsigned char *blob, size_t length);

// True when the pin accepts the key. A pin that begins with "SHA256:" must equal the SHA-256
// text exactly. Any other pin is the MD5 form: its first 47 characters must equal the MD5 text
// (case-sensitively); what follows them is not looked at, and a shorter pin never matches.
// No pin never matches.
bool sshhandler_hostkey_pin_matches(const char *pin, const sshhandler_hostkey_info &key);

// The form of a pin as an administrator should write it: exactly the 47-character lower-case
// MD5 form, or "SHA256:" with the 43 base64 characters of 32 bytes. How the client compares is
// sshhandler_hostkey_pin_matches; this is the stricter test a tool applies before writing.
enum class sshhandler_pin_form { invalid, md5, sha256 };
sshhandler_pin_form sshhandler_hostkey_pin_form(const std::string &pin);
