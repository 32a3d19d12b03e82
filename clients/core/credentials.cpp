#include "clients/core/credentials.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<CredentialStore *> installedStore{nullptr};

constexpr const char *passwordFields[] = {"pass", "proxy_pass"};

char *&passwordField(resconf_settings_struct &record, const char *field) {
    return std::strcmp(field, "pass") == 0 ? record.pass : record.proxy_pass;
}

const char *passwordField(const resconf_settings_struct &record, const char *field) {
    return std::strcmp(field, "pass") == 0 ? record.pass : record.proxy_pass;
}

} // namespace

void resconf_set_credential_store(CredentialStore *store) {
    installedStore.store(store);
}

CredentialStore *resconf_credential_store() {
    return installedStore.load();
}

std::string resconf_credential_key(const resconf_settings_struct &record, const char *field) {
    auto text = [](const char *s) { return std::string(s ? s : ""); };
    return std::string(field) + " " + text(record.user) + "@" + text(record.host) + ":" + text(record.port);
}

void resconf_recall_passwords(resconf_settings_struct &record) {
    CredentialStore *store = resconf_credential_store();
    if (!store)
        return;
    for (const char *field : passwordFields) {
        char *&value = passwordField(record, field);
        if (value)
            continue;
        if (auto secret = store->read(resconf_credential_key(record, field)))
            resconf_replace_text(value, secret->c_str());
    }
}

void resconf_remember_passwords(const resconf_settings_struct &record) {
    CredentialStore *store = resconf_credential_store();
    if (!store)
        return;
    for (const char *field : passwordFields) {
        const char *value = passwordField(record, field);
        std::string key = resconf_credential_key(record, field);
        if (value)
            store->write(key, value);
        else
            store->remove(key);
    }
}

void resconf_forget_passwords(const resconf_settings_struct &record) {
    CredentialStore *store = resconf_credential_store();
    if (!store)
        return;
    for (const char *field : passwordFields)
        store->remove(resconf_credential_key(record, field));
}
