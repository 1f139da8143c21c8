#include "platform/macos/power_source_watch.h"

#include <memory>

#include <fmt/format.h>

#include "platform/macos/watcher_thread.h"

namespace orvanite::platform::macos {

void on_power_source_event(void* refcon, sim::io_service_t, uint32_t, void*) {
  // Every message, whatever its type; a full or closed channel is ignored.
  (void)static_cast<WakeSender*>(refcon)->try_send();
}

Status run_power_source_loop(WakeSender sender) {
  auto matching = sim::io_service_matching("AppleSmartBattery");
  if (!matching) return err("IOServiceMatching(AppleSmartBattery) failed");
  const sim::io_service_t service =
      sim::io_service_get_matching_service(sim::IO_MAIN_PORT_DEFAULT, std::move(matching));
  if (service == 0) return err("no AppleSmartBattery service (desktop / no battery)");
  sim::IONotificationPortRef port = sim::io_notification_port_create(sim::IO_MAIN_PORT_DEFAULT);
  if (!port) {
    sim::io_object_release(service);
    return err("IONotificationPortCreate failed");
  }
  sim::CFRunLoopSourceRef source = sim::io_notification_port_get_run_loop_source(port);
  if (!source) {
    sim::io_notification_port_destroy(port);
    sim::io_object_release(service);
    return err("IONotificationPortGetRunLoopSource failed");
  }
  sim::cf_run_loop_add_source(sim::cf_run_loop_get_current(), source, sim::CF_RUN_LOOP_DEFAULT_MODE);
  auto holder = std::make_unique<WakeSender>(std::move(sender));
  sim::io_object_t notification = 0;
  const sim::kern_return_t kr = sim::io_service_add_interest_notification(
      port, service, sim::IO_GENERAL_INTEREST, on_power_source_event, holder.get(), &notification);
  sim::io_object_release(service);
  if (kr != sim::KERN_SUCCESS) {
    holder.reset();
    sim::io_notification_port_destroy(port);
    return err(fmt::format("IOServiceAddInterestNotification kr={}", kr));
  }
  sim::cf_run_loop_run();
  sim::io_notification_port_destroy(port);
  return ok_status();
}

std::jthread spawn_power_source_watcher(WakeSender sender) {
  return start_watcher_thread("orvanite-power-source", "power source",
                              [sender = std::move(sender)]() mutable { return run_power_source_loop(std::move(sender)); });
}

}  // namespace orvanite::platform::macos
