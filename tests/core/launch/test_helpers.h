#pragma once
// Services for tests, parsed from real service entries into the backend's service list, and files.
#include "common/sshhandler.h"
#include "tests/support/service_entry.h"
#include "tests/support/service_list.h"

#include <cstdint>
#include <string>

// A parsed service with the given name, type and further parameters, listening (as the backend
// would have bound it) on the local port; none when the entry does not parse.
sshhandler_service *testService(const std::string &name, const std::string &type,
                                const testsupport::ServiceParameters &more, uint32_t localPort);

// Sets (or, with none, removes) an environment variable for the scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *m_name;
    std::string m_old;
    bool m_had = false;
};

// Writes the file with the mode (for stand-in programs and fixtures); false when that failed.
bool writeFileForTest(const std::string &path, const std::string &contents, unsigned mode);

// The whole file; empty when it cannot be read.
std::string readFile(const std::string &path);
