#pragma once
// The backend's service list, for tests and benchmarks that own every record in it (the backend
// itself keeps earlier records alive, since the user interface may still hold them).

namespace testsupport {

// Frees every record of the service list and empties it.
void freeServiceList();

} // namespace testsupport
