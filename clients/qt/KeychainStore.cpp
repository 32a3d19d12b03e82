/*
 * Keeps secrets in the desktop's keychain and makes QtKeychain's asynchronous jobs look like plain
 * calls. The entry helpers each run one job through runJob(), which waits in a nested event loop
 * up to the timeout. Beside the secrets lies an index, a JSON array of key names, which write()
 * and remove() update and removeAll() walks. Built without QtKeychain, the methods are stubs that
 * store nothing.
 */
#include "clients/qt/KeychainStore.h"

#include "clients/qt/BackendBridge.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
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
    // The job lives on the caller's stack, so it must not delete itself when it finishes.
    job.setAutoDelete(false);
    job.start();
    // A job may finish inside start(). quit() has no effect on a loop that is not running yet, so
    // entering it then would wait out the whole timeout.
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return finished;
}
#endif

} // namespace

KeychainStore::KeychainStore(QString service, int timeoutMs) : m_service(std::move(service)), m_timeoutMs(timeoutMs) {}

#ifdef PELMORA_HAVE_QTKEYCHAIN

namespace {

// Not a key credential_key() makes: those begin with a field name.
const QString kIndexKey = QStringLiteral("index of saved keys");

} // namespace

std::optional<std::string> KeychainStore::readEntry(const QString &key) {
    QKeychain::ReadPasswordJob job(m_service);
    job.setKey(key);
    // A missing entry, a timeout and a store error all come back as no value.
    if (!runJob(job, m_timeoutMs) || job.error() != QKeychain::NoError)
        return std::nullopt;
    return job.textData().toStdString();
}

bool KeychainStore::writeEntry(const QString &key, const std::string &secret) {
    QKeychain::WritePasswordJob job(m_service);
    job.setKey(key);
    job.setTextData(QString::fromStdString(secret));
    return runJob(job, m_timeoutMs) && job.error() == QKeychain::NoError;
}

bool KeychainStore::removeEntry(const QString &key) {
    QKeychain::DeletePasswordJob job(m_service);
    job.setKey(key);
    if (!runJob(job, m_timeoutMs))
        return false;
    // An entry that is already absent counts as removed, so removing a key twice succeeds.
    return job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound;
}

QStringList KeychainStore::savedKeys() {
    std::optional<std::string> index = readEntry(kIndexKey);
    if (!index)
        return {};
    QStringList keys;
    // Text that is not a JSON array yields an empty list.
    for (const QJsonValue &key : QJsonDocument::fromJson(QByteArray::fromStdString(*index)).array())
        if (key.isString())
            keys.append(key.toString());
    return keys;
}

bool KeychainStore::setSavedKeys(const QStringList &keys) {
    if (keys.isEmpty())
        return removeEntry(kIndexKey);
    return writeEntry(kIndexKey, QJsonDocument(QJsonArray::fromStringList(keys)).toJson().toStdString());
}

std::optional<std::string> KeychainStore::read(const std::string &key) {
    return readEntry(QString::fromStdString(key));
}

bool KeychainStore::write(const std::string &key, const std::string &secret) {
    const QString name = QString::fromStdString(key);
    // The secret is saved before its name is listed, so a failed save adds no name to the index.
    // Overwriting a listed key leaves the index alone.
    if (!writeEntry(name, secret))
        return false;
    QStringList keys = savedKeys();
    if (keys.contains(name))
        return true;
    keys.append(name);
    return setSavedKeys(keys); // false: removeAll() would miss it
}

bool KeychainStore::remove(const std::string &key) {
    const QString name = QString::fromStdString(key);
    // If the secret cannot be removed, its name stays in the index and removeAll() can try it
    // again.
    if (!removeEntry(name))
        return false;
    QStringList keys = savedKeys();
    // The list's removeAll() returns how many names it took out; with 0 the index needs no
    // rewriting.
    return keys.removeAll(name) == 0 || setSavedKeys(keys);
}

bool KeychainStore::removeAll() {
    QStringList left;
    // With keys a, b and c, if only b fails, the index is rewritten to hold b and the result is
    // false; the next call tries b again. If none fail, the empty list removes the index too.
    for (const QString &key : savedKeys())
        if (!removeEntry(key))
            left.append(key);
    return setSavedKeys(left) && left.isEmpty();
}

void installKeychainStore() {
    // Static, so the pointer handed over stays valid after this function returns.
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
// Nothing is ever stored in this build, so removal counts as done.
bool KeychainStore::remove(const std::string &) {
    return true;
}
bool KeychainStore::removeAll() {
    return true;
}
void installKeychainStore() {}

#endif
