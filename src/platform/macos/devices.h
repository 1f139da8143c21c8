// One complete discovery of nearby Apple devices: runs system_profiler for the
// Bluetooth accessories (read by bluetooth_report.h), adds the USB devices
// (usb_apple.h), and lends batteries between the two.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models.h"

namespace orvanite::platform::macos {

// Never fails: an unreadable source only gives fewer devices.
std::vector<models::AppleDevice> discover_apple_devices();

// Lower-cased, punctuation dropped, words joined by single spaces.
std::string normalize_device_name(std::string_view text);

bool device_names_overlap(std::string_view a, std::string_view b);

// Battery merges, earbuds on a cable, then the sort by name with repeated ids
// dropped; `devices` holds the Bluetooth entries followed by the USB ones.
void finish_device_list(std::vector<models::AppleDevice>& devices);

}  // namespace orvanite::platform::macos
