#pragma once
// The second line of an alert: what the user can do about what went wrong. The alert's title and
// message stay the backend's and the dispatcher's own; this only adds to them.
#include <cstdint>
#include <string>

struct AlertAdviceContext {
    std::string logFile;     // where the backend writes its log; empty without one
    std::string expectedKey; // the pinned host key fingerprint of the configuration
    std::string offeredKey;  // the gateway's key as the backend reported it with 203 (one form a line)
};

// The advice for a backend message of that type and text; empty when there is none to give.
std::string alert_advice(uint32_t type, const char *text, const AlertAdviceContext &context);

// The advice for a configuration that could not be read at path.
std::string missing_configuration_advice(const std::string &path);
