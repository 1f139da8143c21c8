// Fetches the "AppleSmartBattery" service's property dictionary as a
// property-list value tree.
#pragma once

#include <plist/plist.h>

#include <memory>
#include <optional>

namespace orvanite::platform::macos {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
// An owned property-list value (libplist node).
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The dictionary, or none without the service or on any reading error.
std::optional<PlistPtr> read_smart_battery_dict();

}  // namespace orvanite::platform::macos
