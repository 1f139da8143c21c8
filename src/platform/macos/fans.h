// The host's fans, read from the SMC: count, speeds, target and mode per fan.
#pragma once

#include <optional>
#include <vector>

#include "models.h"
#include "platform/macos/smc_session.h"

namespace orvanite::platform::macos {

// Rounds a decoded speed to whole rpm: halves away from zero, negative and NaN
// to 0, above the u32 range to its maximum.
uint32_t rpm_to_u32(double rpm);

// The fans in index order; empty when the SMC cannot be read. Without a
// session, over a connection of its own.
std::vector<models::FanInfo> read_fans();
std::vector<models::FanInfo> read_fans(SmcSession& smc);

}  // namespace orvanite::platform::macos
