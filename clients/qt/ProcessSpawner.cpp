#include "clients/qt/ProcessSpawner.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace {
ProcessSpawner *installedSpawner = nullptr;

QString localText(const std::string &text) {
    return QFile::decodeName(QByteArray::fromStdString(text));
}
} // namespace

ProcessSpawner &ProcessSpawner::current() {
    static DetachedProcessSpawner detached;
    return installedSpawner ? *installedSpawner : detached;
}

void ProcessSpawner::setCurrent(ProcessSpawner *spawner) {
    installedSpawner = spawner;
}

bool DetachedProcessSpawner::startDetached(const Argv &argv, const ChildEnvironment &environment) {
    if (argv.empty())
        return false;
    QStringList arguments;
    for (size_t i = 1; i < argv.size(); ++i)
        arguments << localText(argv[i]);
    QProcess process;
    process.setProgram(localText(argv[0]));
    process.setArguments(arguments);
    if (!environment.empty()) {
        QProcessEnvironment childEnvironment = QProcessEnvironment::systemEnvironment();
        for (const auto &[name, value] : environment) {
            if (value)
                childEnvironment.insert(localText(name), localText(*value));
            else
                childEnvironment.remove(localText(name));
        }
        process.setProcessEnvironment(childEnvironment);
    }
    return process.startDetached();
}
