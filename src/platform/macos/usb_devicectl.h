// Names and marketing names of attached phones, tablets and watches from the
// device list of `xcrun devicectl`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models.h"

namespace orvanite::platform::macos {

struct CoreDeviceInfo {
  std::string name;
  std::string udid;
  std::string serial;
  std::optional<std::string> marketing_name;
  std::optional<std::string> product_type;

  bool operator==(const CoreDeviceInfo&) const = default;
};

// Trimmed, every leading "usb:" removed, then only ASCII letters and digits,
// lower-cased. May be empty.
std::string normalize_id_token(std::string_view text);

// Runs `xcrun devicectl list devices --json-output <temporary file>` and reads
// its device list. None when the tool, its file or its JSON is unusable.
std::optional<std::vector<CoreDeviceInfo>> list_core_devices();

// The records of one devicectl JSON document; none when it has no
// "/result/devices" array.
std::optional<std::vector<CoreDeviceInfo>> core_devices_from_json(const nlohmann::json& root);

// Replaces generic names and hexadecimal placeholder models of USB phones,
// tablets and watches with what the matching record says.
void merge_core_device_info(std::vector<models::AppleDevice>& devices,
                            const std::vector<CoreDeviceInfo>& records);

}  // namespace orvanite::platform::macos
