#pragma once
// Passwords the user asked to remember live in a protected per-user store, never in resconf.
// The core only knows this interface; the desktop application installs a Secret Service store.
#include "clients/core/resconf.h"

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
};

// The store the loader and the connect window use; none (the default) means passwords are never
// remembered. The caller keeps the store alive while it is installed.
void resconf_set_credential_store(CredentialStore *store);
CredentialStore *resconf_credential_store();

// The name a password field ("pass" or "proxy_pass") of this gateway and user is saved under.
std::string resconf_credential_key(const resconf_settings_struct &record, const char *field);

// Fills pass and proxy_pass from the store where the record leaves them unset.
void resconf_recall_passwords(resconf_settings_struct &record);
// Saves pass and proxy_pass where set and removes the saved one where unset.
void resconf_remember_passwords(const resconf_settings_struct &record);
// Removes both saved passwords.
void resconf_forget_passwords(const resconf_settings_struct &record);
