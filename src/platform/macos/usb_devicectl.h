// Names and marketing names of attached phones, tablets and watches from the
// device list of `xcrun devicectl` (read by devicectl_report.h).
#pragma once

#include <optional>
#include <vector>

#include "models.h"
#include "platform/macos/devicectl_report.h"

namespace orvanite::platform::macos {

// Runs `xcrun devicectl list devices --json-output <temporary file>` and reads
// its device list. None when the tool, its file or its JSON is unusable.
std::optional<std::vector<CoreDeviceInfo>> list_core_devices();

// Replaces generic names and hexadecimal placeholder models of USB phones,
// tablets and watches with what the matching record says.
void merge_core_device_info(std::vector<models::AppleDevice>& devices,
                            const std::vector<CoreDeviceInfo>& records);

}  // namespace orvanite::platform::macos
