#pragma once
// Passwords the user asked to remember live in a protected per-user store, never in resconf.
// The core only knows this interface; the desktop application installs a Secret Service store.
// Everything the configuration loader needs from the store is here, so the loader depends on
// this header alone and the store knows nothing of the configuration.
#include <optional>
#include <string>

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The secret saved under key; none when there is none or the store cannot be reached.
    virtual std::optional<std::string> read(const std::string &key) = 0;
    // Saves (or replaces) the secret; false when the store refused.
    virtual bool write(const std::string &key, const std::string &secret) = 0;
    // Removes the secret; true also when there was none.
    virtual bool remove(const std::string &key) = 0;
    // Removes every secret this application saved, under any key; true when none is left.
    virtual bool removeAll() = 0;
};

// The store the loader and the connect window use; none (the default) means passwords are never
// remembered. The caller keeps the store alive while it is installed.
void resconf_set_credential_store(CredentialStore *store);
CredentialStore *resconf_credential_store();

// The name a password field ("pass" or "proxy_pass") is saved under for a user of a gateway;
// each text may be none.
std::string credential_key(const char *field, const char *user, const char *host, const char *port);
