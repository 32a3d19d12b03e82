#pragma once
// Services for tests, parsed from real service entries into the backend's service list, and files.
#include "common/sshhandler.h"
#include "tests/support/service_entry.h"

#include <cstdint>
#include <string>

// A parsed service with the given name, type and further parameters, listening (as the backend
// would have bound it) on the local port; none when the entry does not parse.
sshhandler_service *testService(const std::string &name, const std::string &type,
                                const testsupport::ServiceParameters &more, uint32_t localPort);

// Frees every record of the service list and empties it.
void freeTestServices();

// The whole file; empty when it cannot be read.
std::string readFile(const std::string &path);
