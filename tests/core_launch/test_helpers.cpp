/*
 * Builds test services through the real entry parser, tears down the list they join, and reads
 * whole files.
 */
#include "tests/core_launch/test_helpers.h"

#include <fstream>
#include <sstream>

sshhandler_service *testService(const std::string &name, const std::string &type,
                                const testsupport::ServiceParameters &more, uint32_t localPort) {
    testsupport::ServiceParameters parameters{
        {"name", name}, {"type", type}, {"remote_ip", "10.0.0.7"}, {"remote_port", "3389"}};
    // Appended after the defaults, not merged: a repeated key such as "type" is then in the list
    // twice.
    parameters.insert(parameters.end(), more.begin(), more.end());
    sshhandler_service *service = sshhandler_service_parse(testsupport::serviceEntry(parameters).c_str());
    if (service)
        service->real_local_port = localPort;
    return service;
}

void freeTestServices() {
    for (sshhandler_service *s = sshhandler_service_next(nullptr); s;) {
        // Fetched before the free, since s must not be used afterwards.
        sshhandler_service *next = sshhandler_service_next(s);
        sshhandler_service_free(s);
        s = next;
    }
    sshhandler_service_clear();
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
