#pragma once
// The second line of an alert: what the user can do about what went wrong. The alert's title and
// message stay the backend's and the dispatcher's own; this only adds to them.
#include "clients/core/session/port_holder.h"

#include <cstdint>
#include <optional>
#include <string>

struct AlertAdviceContext {
    std::string logFile;     // where the backend writes its log; empty without one
    std::string expectedKey; // the pinned host key fingerprint of the configuration
    std::string offeredKey;  // the gateway's key as the backend reported it with 203 (one form a line)
    // Who holds the port a 401 could not have (taken_port), when that could be found.
    std::optional<PortHolder> portHolder;
};

// The advice for a backend message of that type and text; empty when there is none to give.
std::string alert_advice(uint32_t type, const char *text, const AlertAdviceContext &context);

// The port a 401's text says could not be had ("could not bind port 8080, ..."); none when the
// text names none.
std::optional<uint16_t> taken_port(const char *text);

// The advice for a configuration that could not be read at path.
std::string missing_configuration_advice(const std::string &path);
