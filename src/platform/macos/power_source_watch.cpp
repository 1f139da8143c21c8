/*
 * Runs the power-source watcher. A thread of its own registers for general-interest messages from
 * the AppleSmartBattery service, then blocks in its run loop, and each message becomes a
 * non-blocking wake on the sender. run_power_source_loop acquires the matching dictionary, the
 * service, a notification port and its run-loop source in that order, and on each failure releases
 * what it already holds. The sender is moved into a heap holder whose address is the callback's
 * refcon, so it lives until the run loop has returned.
 */
#include "platform/macos/power_source_watch.h"

#include <memory>

#include <fmt/format.h>

#include "platform/macos/watcher_thread.h"

namespace orvanite::platform::macos {

void on_power_source_event(void* refcon, os::io_service_t, uint32_t, void*) {
  // Every message, whatever its type; a full or closed channel is ignored.
  (void)static_cast<WakeSender*>(refcon)->try_send();
}

Status run_power_source_loop(WakeSender sender) {
  auto matching = os::io_service_matching("AppleSmartBattery");
  if (!matching) return err("IOServiceMatching(AppleSmartBattery) failed");
  const os::io_service_t service =
      os::io_service_get_matching_service(os::IO_MAIN_PORT_DEFAULT, std::move(matching));
  if (service == 0) return err("no AppleSmartBattery service (desktop / no battery)");
  os::IONotificationPortRef port = os::io_notification_port_create(os::IO_MAIN_PORT_DEFAULT);
  if (!port) {
    os::io_object_release(service);
    return err("IONotificationPortCreate failed");
  }
  os::CFRunLoopSourceRef source = os::io_notification_port_get_run_loop_source(port);
  if (!source) {
    os::io_notification_port_destroy(port);
    os::io_object_release(service);
    return err("IONotificationPortGetRunLoopSource failed");
  }
  // The source joins the run loop of the calling thread, the same loop that cf_run_loop_run drives
  // below, so callbacks arrive on the watcher thread.
  os::cf_run_loop_add_source(os::cf_run_loop_get_current(), source, os::CF_RUN_LOOP_DEFAULT_MODE);
  auto holder = std::make_unique<WakeSender>(std::move(sender));
  os::io_object_t notification = 0;
  const os::kern_return_t kr = os::io_service_add_interest_notification(
      port, service, os::IO_GENERAL_INTEREST, on_power_source_event, holder.get(), &notification);
  // The service is released once registration has been tried, whether it succeeded or failed.
  os::io_object_release(service);
  if (kr != os::KERN_SUCCESS) {
    // The holder is dropped only after a failed registration, when no callback can refer to it.
    holder.reset();
    os::io_notification_port_destroy(port);
    return err(fmt::format("IOServiceAddInterestNotification kr={}", kr));
  }
  // Blocks until the run loop is stopped; the holder and port stay alive until then.
  os::cf_run_loop_run();
  os::io_notification_port_destroy(port);
  return ok_status();
}

std::jthread spawn_power_source_watcher(WakeSender sender) {
  return start_watcher_thread("orvanite-power-source", "power source",
                              [sender = std::move(sender)]() mutable {
                                return run_power_source_loop(std::move(sender));
                              });
}

}  // namespace orvanite::platform::macos
