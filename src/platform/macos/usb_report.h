// Apple devices on a USB cable in the tools' reports: the I/O Registry as
// `ioreg` prints it (a property list), `system_profiler`'s USB reports (JSON),
// and what `ideviceinfo` answers. Records from text, nothing run.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models.h"

namespace orvanite::platform::macos {

// Kind of a USB device from its name and, failing that, its product id.
models::DeviceKind classify_usb_device(std::string_view name, std::optional<uint64_t> product_id);

// The record of a device on a cable: "usb:" and the serial as its id.
models::AppleDevice usb_device_record(std::string serial, std::string name, models::DeviceKind kind,
                                      std::optional<std::string> model, std::optional<models::BatteryInfo> battery,
                                      const std::string& last_seen);
// A battery read over the cable: the charge and whether it charges, connected,
// no adapter.
models::BatteryInfo usb_battery_record(double charge, bool charging);

// Parses ioreg's property-list output and walks it; output that is no
// property list adds nothing.
void walk_ioreg_output(std::string_view bytes, const std::string& last_seen, std::vector<models::AppleDevice>& out);
// Parses one system_profiler USB report (JSON, invalid UTF-8 replaced) and
// walks it; output that is no JSON adds nothing.
void walk_usb_output(std::string_view bytes, const std::string& last_seen, std::vector<models::AppleDevice>& out);

// Walk one ioreg property-list tree / one system_profiler USB report and
// append every Apple device found to `out`.
void walk_ioreg_usb(plist_t value, const std::string& last_seen, std::vector<models::AppleDevice>& out);
void walk_usb(const nlohmann::json& value, const std::string& last_seen, std::vector<models::AppleDevice>& out);

// An unsigned number from an integer or a (hexadecimal or decimal) text member.
std::optional<uint64_t> ioreg_u64(plist_t dictionary, const char* key);

// The "key: value" (or "key = value") lines of `ideviceinfo -q
// com.apple.mobile.battery`, values unquoted; a repeated key keeps its last
// value, lines without both are passed over.
std::map<std::string, std::string> parse_battery_domain(std::string_view output);
// A charge from the digits and points of an ideviceinfo value; none unless
// they form a number within 0..100.
std::optional<double> charge_from_text(std::string_view text);

}  // namespace orvanite::platform::macos
