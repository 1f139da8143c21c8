/*
 * Reads each fan's speeds and mode from SMC keys built from its index and names the fans by
 * position.
 */
#include "platform/macos/fans.h"

#include <cmath>
#include <string>


namespace orvanite::platform::macos {

uint32_t rpm_to_u32(double rpm) {
  if (std::isnan(rpm)) return 0;
  // Rounds halves away from zero, so 1234.5 gives 1235; values at or below zero give 0.
  double r = std::round(rpm);
  if (r <= 0) return 0;
  if (r >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(r);
}

std::vector<models::FanInfo> read_fans() {
  SmcSession smc;
  return read_fans(smc);
}

std::vector<models::FanInfo> read_fans(SmcSession& smc) {
  std::vector<models::FanInfo> fans;
  // An unreadable fan count gives zero fans and so an empty list.
  unsigned n = smc.read_ui8("FNum").value_or(0);
  fans.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    std::string idx = std::to_string(i);
    auto rpm = [&](const char* suffix) -> std::optional<uint32_t> {
      // Keys are "F" plus the index plus a suffix, e.g. "F0Ac" for fan 0's current speed.
      auto v = smc.read_rpm("F" + idx + suffix);
      return v ? std::optional(rpm_to_u32(*v)) : std::nullopt;
    };
    models::FanInfo f;
    f.currentRpm = rpm("Ac").value_or(0);
    f.minRpm = rpm("Mn").value_or(0);
    f.maxRpm = rpm("Mx").value_or(0);
    f.targetRpm = rpm("Tg");
    auto mode = smc.read_ui8("F" + idx + "Md");
    f.mode = (mode && *mode != 0) ? models::FanMode::Manual : models::FanMode::Auto;
    // Exactly two fans are named Left and Right; any other count gives "Fan 0", "Fan 1" and so on.
    if (n == 2) {
      f.name = i == 0 ? "Left" : "Right";
    } else {
      f.name = "Fan " + idx;
    }
    f.id = i;
    fans.push_back(std::move(f));
  }
  return fans;
}

}  // namespace orvanite::platform::macos
