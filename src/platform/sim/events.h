// Notifications of the simulated Mac. Posting bumps a counter shared through
// the state directory; a watcher compares the counter with the value it last
// saw (wait_event blocks until it changes) and treats a change as one or more
// notifications.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace orvanite::platform::sim {

// UsbDevice: a USB device appeared; UsbDeviceGone: one went away.
enum class SimEvent { UsbDevice, UsbDeviceGone, BatteryInterest };

void post_event(SimEvent event);
uint64_t event_count(SimEvent event);
// The counter file of an event in the current state directory, and the value
// of a counter file (0 when there is none).
std::string event_counter_path(SimEvent event);
uint64_t event_count_at(const std::string& counter_path);
// Returns the counter once it differs from `seen`, or after `timeout`.
uint64_t wait_event(SimEvent event, uint64_t seen, std::chrono::milliseconds timeout);

}  // namespace orvanite::platform::sim
