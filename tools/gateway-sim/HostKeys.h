#pragma once
// Host keys: generation, loading, saving (0600) and the fingerprints in the client's pin forms.
#include <libssh/libssh.h>
#include <memory>
#include <optional>
#include <string>

namespace gwsim {

enum class KeyType { Ed25519, Ecdsa, Rsa };

struct KeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

std::optional<KeyType> parseKeyType(const std::string &name);

KeyPtr generateHostKey(KeyType type, std::string &error);
KeyPtr loadHostKey(const std::string &path, std::string &error);

// Writes the private key in OpenSSH format to a new file (mode 0600, never through a symlink)
// and the public key to path + ".pub".
bool saveHostKey(const ssh_key key, const std::string &path, std::string &error);

// 16 lower-case hexadecimal pairs joined by colons: the MD5 of the public key blob, which is
// what libssh2_hostkey_hash(MD5) returns and what the client pins.
std::string md5Fingerprint(const ssh_key key);

// OpenSSH's "SHA256:<base64 without padding>" of the public key blob, the client's other pin form.
std::string sha256Fingerprint(const ssh_key key);

// The SSH name of the key's type, such as "ssh-ed25519".
std::string keyTypeName(const ssh_key key);

} // namespace gwsim
