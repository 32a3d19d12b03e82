#include "clients/qt/ProcessSpawner.h"

#include <QFile>
#include <QProcess>
#include <QStringList>

namespace {
ProcessSpawner *installedSpawner = nullptr;
} // namespace

ProcessSpawner &ProcessSpawner::current() {
    static DetachedProcessSpawner detached;
    return installedSpawner ? *installedSpawner : detached;
}

void ProcessSpawner::setCurrent(ProcessSpawner *spawner) {
    installedSpawner = spawner;
}

bool DetachedProcessSpawner::startDetached(const Argv &argv) {
    if (argv.empty())
        return false;
    QStringList arguments;
    for (size_t i = 1; i < argv.size(); ++i)
        arguments << QFile::decodeName(QByteArray::fromStdString(argv[i]));
    return QProcess::startDetached(QFile::decodeName(QByteArray::fromStdString(argv[0])), arguments);
}
