// The host's fans, read from the SMC: count, speeds, target and mode per fan.
#pragma once

#include <optional>
#include <vector>

#include "models.h"

namespace orvanite::platform::macos {

// Rounds a decoded speed to whole rpm: halves away from zero, negative and NaN
// to 0, above the u32 range to its maximum.
uint32_t rpm_to_u32(double rpm);

// The fans in index order; empty when the SMC cannot be read.
std::vector<models::FanInfo> read_fans();

}  // namespace orvanite::platform::macos
