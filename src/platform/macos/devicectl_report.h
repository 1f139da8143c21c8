// The device list of `xcrun devicectl list devices --json-output <file>`:
// records of the attached phones, tablets and watches from its text, nothing
// run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// The records of the tool's JSON output (invalid UTF-8 replaced); none when it
// is no JSON or has no "/result/devices" array.
std::optional<std::vector<CoreDeviceInfo>> core_devices_from_output(std::string_view bytes);

// The records of one devicectl JSON document; none when it has no
// "/result/devices" array.
std::optional<std::vector<CoreDeviceInfo>> core_devices_from_json(const nlohmann::json& root);

}  // namespace orvanite::platform::macos
