// The "AppleSmartBattery" property dictionary of the simulated Mac. It comes
// from the profile's "battery.plist" (XML or binary); a "battery.plist" in the
// state directory takes its place, so a running simulation can change the
// battery (follow it with post_event(SimEvent::BatteryInterest)).
#pragma once

#include <optional>
#include <string>

namespace orvanite::platform::sim {

bool battery_present();

// The dictionary as a binary property list; none when there is no battery or
// the file is not a property list.
std::optional<std::string> battery_properties_binary();

}  // namespace orvanite::platform::sim
