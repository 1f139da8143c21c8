// Fetches the "AppleSmartBattery" service's property dictionary as a
// property-list value tree.
#pragma once

#include <optional>
#include <string>

#include "platform/macos/property_list.h"

namespace orvanite::platform::macos {

// The dictionary as a binary property list, or none without the service or
// on any reading error.
std::optional<std::string> read_smart_battery_data();

// A binary property list's dictionary; none for anything else.
std::optional<PlistPtr> parse_battery_dict(const std::string& data);

// The dictionary, or none without the service or on any reading error.
std::optional<PlistPtr> read_smart_battery_dict();

}  // namespace orvanite::platform::macos
