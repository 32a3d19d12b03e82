/*
 * Builds the fixtures the launch tests share: services parsed from generated entries, small files
 * with an exact mode, and environment variables that revert at scope end.
 */
#include "tests/core/launch/test_helpers.h"
#include "common/runtime/runtime.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

sshhandler_service *testService(const std::string &name, const std::string &type,
                                const testsupport::ServiceParameters &more, uint32_t localPort) {
    testsupport::ServiceParameters parameters{
        {"name", name}, {"type", type}, {"remote_ip", "10.0.0.7"}, {"remote_port", "3389"}};
    // The caller's parameters follow the four defaults, so a repeated name reaches the parser
    // twice, the default first.
    parameters.insert(parameters.end(), more.begin(), more.end());
    sshhandler_service *service = sshhandler_service_parse(testsupport::serviceEntry(parameters).c_str());
    if (service)
        service->real_local_port = localPort;
    return service;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : m_name(name) {
    // The old value is copied before setenv, which may invalidate getenv's pointer. m_had tells an
    // empty variable from an unset one. The name is kept only as a pointer and must outlive the
    // object.
    if (const char *old = std::getenv(name))
        m_old = old, m_had = true;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    m_had ? ::setenv(m_name, m_old.c_str(), 1) : ::unsetenv(m_name);
}

bool writeFileForTest(const std::string &path, const std::string &contents, unsigned mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << contents;
        if (!out.good())
            return false;
    }
    // The inner scope has closed the file by now; chmod sets the exact mode, whatever the umask.
    return ::chmod(path.c_str(), mode) == 0;
}
