// The simulated Mac's IOKit and Mach calls (platform/iokit.h): services for
// "AppleSMC" when the profile has an SMC key table and for
// "AppleSmartBattery" when it has a battery; the SMC's user client (type 0,
// selector 2) answered by smc_device.h; the battery's properties from
// battery_source.h. What it counts is open to tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/iokit.h"

namespace orvanite::platform::sim {

// Connections opened and not yet closed in this process, opens so far, and
// structure-method calls so far.
size_t open_connection_count();
uint64_t total_connection_opens();
uint64_t total_struct_method_calls();

}  // namespace orvanite::platform::sim
