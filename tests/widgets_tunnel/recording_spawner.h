#pragma once
// Stands in for the process spawner: records the argument lists instead of starting programs.
#include "clients/qt/ProcessSpawner.h"

#include <vector>

class RecordingSpawner : public ProcessSpawner {
public:
    bool startDetached(const Argv &argv) override {
        started.push_back(argv);
        return true;
    }
    std::vector<Argv> started;
};
