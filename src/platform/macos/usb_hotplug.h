// The USB hot-plug watcher: a thread of its own whose run loop receives USB
// devices appearing and going away, and wakes the device poll thread.
#pragma once

#include <thread>

#include "platform/notify.h"
#include "result.h"
#include "wake_channel.h"

namespace orvanite::platform::macos {

// Starts the thread "orvanite-usb-hotplug" and returns at once with it; a
// thread that cannot be started is left out silently. Asking the thread to
// stop ends its run loop.
[[nodiscard]] std::jthread spawn_usb_hotplug_watcher(WakeSender sender);

// The thread's body: registers for the notifications and runs the run loop.
Status run_usb_hotplug_loop(WakeSender sender);

// The notification callback; `refcon` is the loop's WakeSender.
void on_usb_event(void* refcon, os::io_iterator_t iterator);

}  // namespace orvanite::platform::macos
