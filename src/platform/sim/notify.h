// The simulated Mac's notification ports and run loops (platform/notify.h),
// fed by events.h: a run loop calls its callbacks when the matching events are
// posted (post_event, or "orvanite-sim-tool notify ...").
//
// Simulated USB devices are of the class "IOUSBHostDevice": SimEvent::UsbDevice
// fires its "IOServiceFirstMatch" registrations, SimEvent::UsbDeviceGone its
// "IOServiceTerminate" ones; "IOUSBDevice" registrations never fire.
// SimEvent::BatteryInterest fires "IOGeneralInterest" registrations. A
// profile's "iokit-notify-fail" file lists "<class> <type>" pairs whose
// registration fails with kIOReturnUnsupported.
#pragma once

#include <cstdint>

#include "platform/notify.h"

namespace orvanite::platform::sim {

// For tests: registrations made so far in this process, and posted events
// that run loops have handed to callbacks.
uint64_t notifications_registered();
uint64_t notification_events_delivered();

}  // namespace orvanite::platform::sim
