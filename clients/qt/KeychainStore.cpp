#include "clients/qt/KeychainStore.h"

#include "clients/qt/BackendBridge.h"

#include <QEventLoop>
#include <QTimer>

#ifdef PELMORA_HAVE_QTKEYCHAIN
#include <qt6keychain/keychain.h>
#endif

namespace {

#ifdef PELMORA_HAVE_QTKEYCHAIN
// Runs a job to its end, or until the timeout, in a loop that takes no user input. Backend
// messages meanwhile wait for the dispatcher, so no window changes under the caller.
bool runJob(QKeychain::Job &job, int timeoutMs) {
    BackendBridge::Hold hold;
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    job.setAutoDelete(false);
    job.start();
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return finished;
}
#endif

} // namespace

KeychainStore::KeychainStore(QString service, int timeoutMs) : m_service(std::move(service)), m_timeoutMs(timeoutMs) {}

#ifdef PELMORA_HAVE_QTKEYCHAIN

std::optional<std::string> KeychainStore::read(const std::string &key) {
    QKeychain::ReadPasswordJob job(m_service);
    job.setKey(QString::fromStdString(key));
    if (!runJob(job, m_timeoutMs) || job.error() != QKeychain::NoError)
        return std::nullopt;
    return job.textData().toStdString();
}

bool KeychainStore::write(const std::string &key, const std::string &secret) {
    QKeychain::WritePasswordJob job(m_service);
    job.setKey(QString::fromStdString(key));
    job.setTextData(QString::fromStdString(secret));
    return runJob(job, m_timeoutMs) && job.error() == QKeychain::NoError;
}

bool KeychainStore::remove(const std::string &key) {
    QKeychain::DeletePasswordJob job(m_service);
    job.setKey(QString::fromStdString(key));
    if (!runJob(job, m_timeoutMs))
        return false;
    return job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound;
}

void installKeychainStore() {
    static KeychainStore store;
    resconf_set_credential_store(&store);
}

#else

std::optional<std::string> KeychainStore::read(const std::string &) {
    return std::nullopt;
}
bool KeychainStore::write(const std::string &, const std::string &) {
    return false;
}
bool KeychainStore::remove(const std::string &) {
    return true;
}
void installKeychainStore() {}

#endif
