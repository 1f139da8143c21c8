// The Bluetooth devices in `system_profiler SPBluetoothDataType -json`
// output: records from the parsed report, nothing run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models.h"

namespace orvanite::platform::macos {

// The Bluetooth devices of one parsed report (parse_report_json), each seen at
// `last_seen`.
void read_bt_devices(const nlohmann::json& root, const std::string& last_seen, std::vector<models::AppleDevice>& out);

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

}  // namespace orvanite::platform::macos
