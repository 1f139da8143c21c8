// Notifications of the simulated Mac. Posting bumps a counter shared through
// the state directory; a watcher compares the counter with the value it last
// saw (wait_event blocks until it changes) and treats a change as one or more
// notifications.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvanite::platform::sim {

enum class SimEvent { UsbDevice, BatteryInterest };

void post_event(SimEvent event);
uint64_t event_count(SimEvent event);
// Returns the counter once it differs from `seen`, or after `timeout`.
uint64_t wait_event(SimEvent event, uint64_t seen, std::chrono::milliseconds timeout);

}  // namespace orvanite::platform::sim
