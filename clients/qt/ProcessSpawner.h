#pragma once
// Starting outside programs: with an argument list, never through a shell, never waited for.
// Launchers start programs through ProcessSpawner::current(); tests install a double that records
// the argument lists instead.
#include "clients/core/launch/launch_plan.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

// Changes to the environment the child inherits: a value sets the variable, none removes it.
// The child's environment is readable by its owner alone (/proc/PID/environ is 0400), unlike its
// command line.
using ChildEnvironment = std::map<std::string, std::optional<std::string>>;

class ProcessSpawner {
public:
    virtual ~ProcessSpawner() = default;
    // Starts argv[0] (a path, or a name searched on PATH) with the other elements as its
    // arguments, detached from this process. True when the program was started.
    virtual bool startDetached(const Argv &argv, const ChildEnvironment &environment) = 0;
    bool startDetached(const Argv &argv) { return startDetached(argv, {}); }

    // Called on the main thread with the exit status of a watched program that ended by itself.
    using ExitWatch = std::function<void(int exitStatus)>;
    // Like startDetached, and tells ended how the program exited, for programs whose status says
    // that they reached nothing. The program outlives this process all the same. The default
    // (test doubles) starts it without watching.
    virtual bool startWatched(const Argv &argv, const ChildEnvironment &environment, ExitWatch ended) {
        return startDetached(argv, environment);
    }

    // The detached spawner, unless a test installed another.
    static ProcessSpawner &current();
    // Installs a spawner (not owned; it must outlive its use); none puts the detached one back.
    static void setCurrent(ProcessSpawner *spawner);
};

// The production spawner: QProcess::startDetached, which reaps the child's parent at once, so
// no zombie is left behind, and reports a program that could not be executed.
class DetachedProcessSpawner : public ProcessSpawner {
public:
    using ProcessSpawner::startDetached;
    bool startDetached(const Argv &argv, const ChildEnvironment &environment) override;
    // A QProcess of its own, never deleted while the program runs: the application ends with
    // _Exit, so no destructor kills the program.
    bool startWatched(const Argv &argv, const ChildEnvironment &environment, ExitWatch ended) override;
};
