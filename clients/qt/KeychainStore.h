#pragma once
// The credential store of the desktop: the Secret Service (or KWallet) through QtKeychain.
#include "clients/core/user/credential_store.h"

#include <QString>
#include <QStringList>

class KeychainStore : public CredentialStore {
public:
    // service: the name the secrets are filed under. timeoutMs bounds each request, so an
    // unresponsive store never hangs the window; it leaves time to answer the desktop's own
    // prompt when the keyring is locked.
    explicit KeychainStore(QString service = "Pelmora Client", int timeoutMs = 60000);
    std::optional<std::string> read(const std::string &key) override;
    bool write(const std::string &key, const std::string &secret) override;
    bool remove(const std::string &key) override;
    // QtKeychain cannot list a service's entries, so the store keeps the keys it saved in one
    // entry of its own (an index) and removes what the index names.
    bool removeAll() override;

private:
    std::optional<std::string> readEntry(const QString &key);
    bool writeEntry(const QString &key, const std::string &secret);
    bool removeEntry(const QString &key);
    QStringList savedKeys();
    bool setSavedKeys(const QStringList &keys);

    QString m_service;
    int m_timeoutMs;
};

// Installs the process's keychain store for resconf (no-op when built without QtKeychain).
void installKeychainStore();
