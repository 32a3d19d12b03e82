#pragma once
// What every session of one gateway shares: its configuration, services, event log, one-time
// passwords and the shutdown signal.
#include "tools/gateway-sim/EventLog.h"
#include "tools/gateway-sim/Options.h"
#include "tools/gateway-sim/OtpStore.h"
#include "tools/gateway-sim/Services.h"

namespace gwsim {

struct GatewayContext {
    const ServeOptions &options;
    const ServiceList &services;
    EventLog &events;
    OtpStore &otps;
    int stopFd; // an eventfd that becomes readable, and stays so, when the gateway shuts down
};

} // namespace gwsim
