// The Mac's own battery and power adapter, from the smart battery's property
// dictionary.
#pragma once

#include <plist/plist.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"

namespace orvanite::platform::macos {

// The first of `keys` whose value is a text that is not blank, trimmed.
std::optional<std::string> first_string(plist_t dict, const std::vector<std::string_view>& keys);
// A boolean, an integer (non-zero is true) or a text "1"/"yes"/"true" or
// "0"/"no"/"false" in any case; none otherwise.
std::optional<bool> bool_key(plist_t dict, std::string_view key);

// The record for a property dictionary; a null dictionary gives the record of
// a Mac without a battery.
models::BatteryInfo battery_from_dict(plist_t dict);

models::BatteryInfo read_mac_battery();

}  // namespace orvanite::platform::macos
