/*
 * Starts outside programs through QProcess, either detached or watched until they exit. Both ways
 * reject an empty argument list and share prepare, which turns the list and the environment
 * changes into QProcess settings. A watched process object stays in a set until its finished
 * signal removes it and passes on the exit status.
 */
#include "clients/qt/ProcessSpawner.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <unordered_set>

namespace {
ProcessSpawner *installedSpawner = nullptr;

QString localText(const std::string &text) {
    return QFile::decodeName(QByteArray::fromStdString(text));
}

// The program, its arguments and its environment.
void prepare(QProcess &process, const Argv &argv, const ChildEnvironment &environment) {
    QStringList arguments;
    // Element 0 is the program: {"a", "b", "c"} runs a with the arguments b and c.
    for (size_t i = 1; i < argv.size(); ++i)
        arguments << localText(argv[i]);
    process.setProgram(localText(argv[0]));
    process.setArguments(arguments);
    if (environment.empty())
        return;
    // A set environment replaces the inherited one entirely, so the changes are applied to a full
    // copy of this process's own.
    QProcessEnvironment childEnvironment = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : environment) {
        if (value)
            childEnvironment.insert(localText(name), localText(*value));
        else
            childEnvironment.remove(localText(name));
    }
    process.setProcessEnvironment(childEnvironment);
}

// The watched processes still running. Never destroyed: a destructor would kill its program.
std::unordered_set<QProcess *> &watchedProcesses() {
    // Allocated once and left to the end of the process, so static destruction does not touch it.
    static auto *running = new std::unordered_set<QProcess *>;
    return *running;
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
    QProcess process;
    prepare(process, argv, environment);
    return process.startDetached();
}

bool DetachedProcessSpawner::startWatched(const Argv &argv, const ChildEnvironment &environment, ExitWatch ended) {
    if (argv.empty())
        return false;
    auto *process = new QProcess;
    prepare(*process, argv, environment);
    // The program talks to the terminal, as a detached one would; nothing piles up in pipes.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setInputChannelMode(QProcess::ForwardedInputChannel);
    QObject::connect(process, &QProcess::finished, process,
                     [process, ended = std::move(ended)](int exitStatus, QProcess::ExitStatus how) {
                         watchedProcesses().erase(process);
                         // Deletion is deferred because this runs inside the object's own signal.
                         process->deleteLater();
                         // A program that crashed is not reported, since it has no meaningful exit
                         // status.
                         if (how == QProcess::NormalExit && ended)
                             ended(exitStatus);
                     });
    process->start();
    // Blocks the caller for up to 10 seconds (10000 ms) so that the result can tell whether the
    // program started.
    if (!process->waitForStarted(10000)) {
        delete process;
        return false;
    }
    watchedProcesses().insert(process);
    return true;
}
