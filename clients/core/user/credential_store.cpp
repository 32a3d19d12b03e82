#include "clients/core/user/credential_store.h"

#include <atomic>

namespace {

std::atomic<CredentialStore *> installedStore{nullptr};

} // namespace

void resconf_set_credential_store(CredentialStore *store) {
    installedStore.store(store);
}

CredentialStore *resconf_credential_store() {
    return installedStore.load();
}

std::string credential_key(const char *field, const char *user, const char *host, const char *port) {
    auto text = [](const char *s) { return std::string(s ? s : ""); };
    return text(field) + " " + text(user) + "@" + text(host) + ":" + text(port);
}
