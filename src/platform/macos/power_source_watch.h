// The power-source watcher: a thread of its own whose run loop receives the
// battery service's general-interest messages, and wakes the host poll thread.
#pragma once

#include <cstdint>
#include <thread>

#include "platform/notify.h"
#include "result.h"
#include "wake_channel.h"

namespace orvanite::platform::macos {

// Starts the thread "orvanite-power-source" and returns at once with it; a
// thread that cannot be started is left out silently. Asking the thread to
// stop ends its run loop.
[[nodiscard]] std::jthread spawn_power_source_watcher(WakeSender sender);

// The thread's body: registers for the battery's messages and runs the run loop.
Status run_power_source_loop(WakeSender sender);

// The notification callback; `refcon` is the loop's WakeSender.
void on_power_source_event(void* refcon, os::io_service_t service, uint32_t message_type,
                           void* message_argument);

}  // namespace orvanite::platform::macos
