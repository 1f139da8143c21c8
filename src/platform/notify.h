// The seam to the operating system, IOKit notification ports and
// CoreFoundation run loops. A watcher thread creates a port, adds the port's
// source to its own run loop, registers for USB-device or battery-interest
// notifications, and runs the loop; the loop calls the callbacks on that
// thread. See src/platform/README.md.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/iokit.h"

namespace orvanite::platform::os {

// Opaque to the collectors; each implementation defines them.
struct NotificationPort;
struct RunLoopSource;
struct RunLoop;
using IONotificationPortRef = NotificationPort*;
using CFRunLoopSourceRef = RunLoopSource*;
using CFRunLoopRef = RunLoop*;

inline constexpr std::string_view IO_FIRST_MATCH_NOTIFICATION = "IOServiceFirstMatch";
inline constexpr std::string_view IO_TERMINATED_NOTIFICATION = "IOServiceTerminate";
inline constexpr std::string_view IO_GENERAL_INTEREST = "IOGeneralInterest";
inline constexpr std::string_view CF_RUN_LOOP_DEFAULT_MODE = "kCFRunLoopDefaultMode";
// The message type of a battery-interest callback when a property changed.
inline constexpr uint32_t IO_MESSAGE_SERVICE_PROPERTY_CHANGE = 0xE0000130;

using IOServiceMatchingCallback = void (*)(void* refcon, io_iterator_t iterator);
using IOServiceInterestCallback = void (*)(void* refcon, io_service_t service,
                                           uint32_t message_type, void* message_argument);

IONotificationPortRef io_notification_port_create(mach_port_t main_port);
void io_notification_port_destroy(IONotificationPortRef port);
CFRunLoopSourceRef io_notification_port_get_run_loop_source(IONotificationPortRef port);

// IOServiceAddMatchingNotification. Consumes the matching dictionary. The
// iterator holds the services that appeared (or went away) since it was last
// drained; it fires again only once drained.
kern_return_t io_service_add_matching_notification(IONotificationPortRef port,
                                                   std::string_view notification_type,
                                                   std::optional<MatchingDictionary> matching,
                                                   IOServiceMatchingCallback callback,
                                                   void* refcon, io_iterator_t* iterator);
// IOServiceAddInterestNotification.
kern_return_t io_service_add_interest_notification(IONotificationPortRef port,
                                                   io_service_t service,
                                                   std::string_view interest_type,
                                                   IOServiceInterestCallback callback,
                                                   void* refcon, io_object_t* notification);
// IOIteratorNext: the next object of an iterator; 0 when it is empty.
io_object_t io_iterator_next(io_iterator_t iterator);

// The calling thread's run loop.
CFRunLoopRef cf_run_loop_get_current();
void cf_run_loop_add_source(CFRunLoopRef loop, CFRunLoopSourceRef source, std::string_view mode);
// Runs the calling thread's run loop until cf_run_loop_stop; returns at once
// when it has no source.
void cf_run_loop_run();
void cf_run_loop_stop(CFRunLoopRef loop);
// CFRunLoopPerformBlock: queues `block` to run once on the loop's own thread
// while the loop runs in `mode`, even when the loop is not running yet. Safe
// from any thread.
void cf_run_loop_perform_block(CFRunLoopRef loop, std::string_view mode, std::function<void()> block);
// CFRunLoopWakeUp: wakes a loop that waits for its sources. Safe from any
// thread.
void cf_run_loop_wake_up(CFRunLoopRef loop);

}  // namespace orvanite::platform::os
