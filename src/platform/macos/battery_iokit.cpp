/*
 * Reads the AppleSmartBattery service's registry properties as binary property-list bytes and
 * parses them into a dictionary tree. The service handle is released before the read result is
 * checked. A missing service, a failed or empty read, or a root that is not a dictionary gives
 * none.
 */
#include "platform/macos/battery_iokit.h"

#include <string>

#include "platform/iokit.h"

namespace orvanite::platform::macos {

std::optional<std::string> read_smart_battery_data() {
  auto matching = os::io_service_matching("AppleSmartBattery");
  if (!matching) return std::nullopt;
  os::io_service_t service = os::io_service_get_matching_service(os::IO_MAIN_PORT_DEFAULT, matching);
  if (service == 0) return std::nullopt;
  std::string data;
  os::kern_return_t kr = os::io_registry_entry_properties_binary_plist(service, &data);
  os::io_object_release(service);
  if (kr != os::KERN_SUCCESS || data.empty()) return std::nullopt;
  return data;
}

std::optional<PlistPtr> read_smart_battery_dict() {
  auto data = read_smart_battery_data();
  if (!data) return std::nullopt;
  return parse_battery_dict(*data);
}

std::optional<PlistPtr> parse_battery_dict(const std::string& data) {
  PlistPtr owned = parse_property_list(data);
  if (!owned || plist_get_node_type(owned.get()) != PLIST_DICT) return std::nullopt;
  return owned;
}

}  // namespace orvanite::platform::macos
