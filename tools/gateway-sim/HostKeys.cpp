/*
 * Makes libssh private keys, from the generator or from a file, and writes one out as a private
 * file plus a one-line public file. Both ways of getting a key end in a KeyPtr, which frees it;
 * saving and fingerprinting only borrow the key and leave it with the caller. The two fingerprints
 * share a helper that derives the public half, hashes its blob and hands the hash to a formatter.
 * Failure shows as null, false or an empty text, with a message where the function takes an error
 * parameter.
 */
#include "tools/gateway-sim/HostKeys.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace gwsim {

namespace {

// O_EXCL makes the open fail when the path already exists, so an existing key is not overwritten.
bool writeNewFile(const std::string &path, const std::string &content, mode_t mode, std::string &error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    // write may take less than it is given: of 400 bytes with 150 taken, the next round sends the
    // 250 from offset 150. An interrupted call took nothing and is repeated.
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = "cannot write " + path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // A delayed write error can surface only at close, so a failing close counts as a failed
    // write.
    if (close(fd) != 0) {
        error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

} // namespace

std::optional<KeyType> parseKeyType(const std::string &name) {
    if (name == "ed25519")
        return KeyType::Ed25519;
    if (name == "ecdsa")
        return KeyType::Ecdsa;
    if (name == "rsa")
        return KeyType::Rsa;
    return std::nullopt;
}

KeyPtr generateHostKey(KeyType type, std::string &error) {
    ssh_key key = nullptr;
    // Starting from SSH_ERROR means a type that matches no case ends in the error branch, not in a
    // KeyPtr around null.
    int rc = SSH_ERROR;
    switch (type) {
    case KeyType::Ed25519:
        // Ed25519 keys have one fixed size, so the length argument is 0.
        rc = ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key);
        break;
    case KeyType::Ecdsa:
        rc = ssh_pki_generate(SSH_KEYTYPE_ECDSA_P256, 256, &key);
        break;
    case KeyType::Rsa:
        rc = ssh_pki_generate(SSH_KEYTYPE_RSA, 3072, &key);
        break;
    }
    if (rc != SSH_OK) {
        error = "cannot generate a host key";
        return nullptr;
    }
    return KeyPtr(key);
}

KeyPtr loadHostKey(const std::string &path, std::string &error) {
    ssh_key key = nullptr;
    // Neither a passphrase nor a callback that could supply one is passed, so the file is expected
    // to be unencrypted.
    if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
        error = "cannot load a private key from " + path;
        return nullptr;
    }
    return KeyPtr(key);
}

bool saveHostKey(const ssh_key key, const std::string &path, std::string &error) {
    char *priv = nullptr;
    if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &priv) != SSH_OK) {
        error = "cannot export the private key";
        return false;
    }
    std::string privText(priv);
    // The wipe needs strlen's terminator and live memory, so it comes after the copy and before
    // the free.
    explicit_bzero(priv, strlen(priv));
    ssh_string_free_char(priv);
    bool ok = writeNewFile(path, privText, 0600, error);
    // Wiped before ok is tested, so the copy is cleared on the failing path too.
    explicit_bzero(privText.data(), privText.size());
    if (!ok)
        return false;

    ssh_key pub = nullptr;
    char *blob = nullptr;
    // The private file is already written here, so false from this point on concerns the public
    // half. If the first call fails, pub is still null, which ssh_key_free accepts.
    if (ssh_pki_export_privkey_to_pubkey(key, &pub) != SSH_OK || ssh_pki_export_pubkey_base64(pub, &blob) != SSH_OK) {
        ssh_key_free(pub);
        error = "cannot export the public key";
        return false;
    }
    std::string pubText = keyTypeName(pub) + " " + blob + " gateway-sim\n";
    ssh_string_free_char(blob);
    ssh_key_free(pub);
    return writeNewFile(path + ".pub", pubText, 0644, error);
}

namespace {

// Hands the hash of the key's public blob to format; "" when there is none.
template <class Format> std::string publicKeyHash(const ssh_key key, ssh_publickey_hash_type type, Format format) {
    ssh_key pub = nullptr;
    if (ssh_pki_export_privkey_to_pubkey(key, &pub) != SSH_OK)
        return "";
    unsigned char *hash = nullptr;
    size_t len = 0;
    std::string text;
    // The hash buffer belongs to libssh and is released right after format returns, so format has
    // to give back its own copy.
    if (ssh_get_publickey_hash(pub, type, &hash, &len) == SSH_OK) {
        text = format(hash, len);
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(pub);
    return text;
}

} // namespace

std::string md5Fingerprint(const ssh_key key) {
    return publicKeyHash(key, SSH_PUBLICKEY_HASH_MD5, [](const unsigned char *hash, size_t len) {
        static const char hex[] = "0123456789abcdef";
        std::string text;
        // Each byte gives its high digit first: the bytes 0x0a 0xff become "0a:ff".
        for (size_t i = 0; i < len; ++i) {
            if (i > 0)
                text += ':';
            text += hex[hash[i] >> 4];
            text += hex[hash[i] & 0x0f];
        }
        return text;
    });
}

std::string sha256Fingerprint(const ssh_key key) {
    return publicKeyHash(key, SSH_PUBLICKEY_HASH_SHA256, [](unsigned char *hash, size_t len) {
        // libssh writes OpenSSH's form: "SHA256:" and base64 without padding.
        char *printed = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
        // A std::string cannot be built from null, so a failed print becomes an empty text.
        std::string text = printed ? printed : "";
        ssh_string_free_char(printed);
        return text;
    });
}

std::string keyTypeName(const ssh_key key) {
    const char *name = ssh_key_type_to_char(ssh_key_type(key));
    return name ? name : "unknown";
}

} // namespace gwsim
