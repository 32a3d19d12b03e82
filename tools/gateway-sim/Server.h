#pragma once
// The listening gateway: accepts connections on 127.0.0.1 and runs each on a thread of its own
// (one libssh session per thread). Ends cleanly on SIGTERM or SIGINT.
#include "tools/gateway-sim/Gateway.h"
#include "tools/gateway-sim/HostKeys.h"

namespace gwsim {

// Runs `gateway-sim serve` with the given options; returns the process's exit status.
int serve(const ServeOptions &options);

} // namespace gwsim
