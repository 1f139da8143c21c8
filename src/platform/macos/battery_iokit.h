// Fetches the "AppleSmartBattery" service's property dictionary as a
// property-list value tree.
#pragma once

#include <plist/plist.h>

#include <memory>
#include <optional>
#include <string>

namespace orvanite::platform::macos {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
// An owned property-list value (libplist node).
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The dictionary as a binary property list, or none without the service or
// on any reading error.
std::optional<std::string> read_smart_battery_data();

// A binary property list's dictionary; none for anything else.
std::optional<PlistPtr> parse_battery_dict(const std::string& data);

// The dictionary, or none without the service or on any reading error.
std::optional<PlistPtr> read_smart_battery_dict();

}  // namespace orvanite::platform::macos
