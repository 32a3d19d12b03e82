#include "clients/core/user/credentials.h"

void resconf_remember_passwords(const resconf_settings_struct &record) {
    CredentialStore *store = resconf_credential_store();
    if (!store)
        return;
    for (const char *field : RESCONF_PASSWORD_FIELDS) {
        const char *value = resconf_text(record, field);
        std::string key = resconf_credential_key(record, field);
        if (value)
            store->write(key, value);
        else
            store->remove(key);
    }
}

void resconf_forget_passwords() {
    if (CredentialStore *store = resconf_credential_store())
        store->removeAll();
}
