/*
 * Turns IOKit USB attach and detach notifications into wake-ups. A dedicated thread registers for
 * first-match and terminated notifications on two device classes and runs its run loop; each
 * callback drains its iterator and pokes the WakeSender. Registration failures are logged to
 * stderr and tolerated as long as one registration succeeds.
 */
#include "platform/macos/usb_hotplug.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/macos/watcher_thread.h"

namespace orvanite::platform::macos {
namespace {

// Objects waiting in an iterator are released; draining also re-arms it.
void drain(os::io_iterator_t iterator) {
  while (os::io_object_t object = os::io_iterator_next(iterator)) os::io_object_release(object);
}

void write_line(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

}  // namespace

void on_usb_event(void* refcon, os::io_iterator_t iterator) {
  // One wake-up covers any number of devices that arrived in this batch.
  drain(iterator);
  // A full channel already holds a wake-up; a closed one has nobody to wake.
  (void)static_cast<WakeSender*>(refcon)->try_send();
}

Status run_usb_hotplug_loop(WakeSender sender) {
  os::IONotificationPortRef port = os::io_notification_port_create(os::IO_MAIN_PORT_DEFAULT);
  if (!port) return err("IONotificationPortCreate failed");
  os::CFRunLoopSourceRef source = os::io_notification_port_get_run_loop_source(port);
  if (!source) {
    os::io_notification_port_destroy(port);
    return err("IONotificationPortGetRunLoopSource failed");
  }
  os::cf_run_loop_add_source(os::cf_run_loop_get_current(), source, os::CF_RUN_LOOP_DEFAULT_MODE);
  // Handed to the callbacks; lives as long as the registrations.
  auto holder = std::make_unique<WakeSender>(std::move(sender));

  std::vector<os::io_iterator_t> kept;
  for (const char* cls : {"IOUSBHostDevice", "IOUSBDevice"}) {
    for (std::string_view type : {os::IO_FIRST_MATCH_NOTIFICATION, os::IO_TERMINATED_NOTIFICATION}) {
      std::string error;
      auto matching = os::io_service_matching(cls);
      if (!matching) {
        error = fmt::format("IOServiceMatching({}) failed", cls);
      } else {
        os::io_iterator_t iterator = 0;
        const os::kern_return_t kr = os::io_service_add_matching_notification(
            port, type, std::move(matching), on_usb_event, holder.get(), &iterator);
        if (kr != os::KERN_SUCCESS) {
          error = fmt::format("IOServiceAddMatchingNotification kr={}", kr);
        } else {
          // Devices already present are not signalled.
          drain(iterator);
          // Up to four iterators are kept, one per class and notification type.
          kept.push_back(iterator);
        }
      }
      if (!error.empty()) write_line(fmt::format("orvanite: USB notify {}/{}: {}", cls, type, error));
    }
  }
  if (kept.empty()) {
    holder.reset();
    os::io_notification_port_destroy(port);
    return err("no USB notifications registered");
  }
  // Blocks until the run loop is stopped; only then is the port torn down.
  os::cf_run_loop_run();
  os::io_notification_port_destroy(port);
  return ok_status();
}

std::jthread spawn_usb_hotplug_watcher(WakeSender sender) {
  return start_watcher_thread("orvanite-usb-hotplug", "USB hotplug",
                              [sender = std::move(sender)]() mutable {
                                return run_usb_hotplug_loop(std::move(sender));
                              });
}

}  // namespace orvanite::platform::macos
