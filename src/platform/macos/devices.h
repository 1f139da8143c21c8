// One complete discovery of nearby Apple devices: Bluetooth accessories from
// system_profiler plus the USB devices, with batteries lent between the two.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models.h"

namespace orvanite::platform::macos {

// Never fails: an unreadable source only gives fewer devices.
std::vector<models::AppleDevice> discover_apple_devices();

// Appends every device of one "device_connected" / "device_not_connected"
// section (absent when `section` is null).
void collect_bt_section(const nlohmann::json* section, const std::string& last_seen, bool not_connected,
                        std::vector<models::AppleDevice>& out);

std::optional<models::AppleDevice> parse_bt_device(const std::string& name, const nlohmann::json& properties,
                                                   const std::string& last_seen, bool not_connected);

std::optional<models::BatteryInfo> extract_bt_battery(const nlohmann::json& properties);

// A level from a number or from the first one to three digits of a text.
std::optional<double> parse_percent(const nlohmann::json* value);

std::optional<bool> parse_bt_bool(const nlohmann::json* value);

// Lower-cased, punctuation dropped, words joined by single spaces.
std::string normalize_device_name(std::string_view text);

bool device_names_overlap(std::string_view a, std::string_view b);

// The Bluetooth devices of one parsed `system_profiler SPBluetoothDataType -json` output.
void read_bt_devices(const nlohmann::json& root, const std::string& last_seen, std::vector<models::AppleDevice>& out);

// Battery merges, earbuds on a cable, then the sort by name with repeated ids
// dropped; `devices` holds the Bluetooth entries followed by the USB ones.
void finish_device_list(std::vector<models::AppleDevice>& devices);

}  // namespace orvanite::platform::macos
