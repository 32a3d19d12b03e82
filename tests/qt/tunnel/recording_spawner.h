#pragma once
// Stands in for the process spawner: records the argument lists (and environment changes)
// instead of starting programs.
#include "clients/qt/ProcessSpawner.h"

#include <vector>

class RecordingSpawner : public ProcessSpawner {
public:
    using ProcessSpawner::startDetached;
    bool startDetached(const Argv &argv, const ChildEnvironment &environment) override {
        started.push_back(argv);
        environments.push_back(environment);
        return true;
    }
    std::vector<Argv> started;
    std::vector<ChildEnvironment> environments;
};
