// What the page and the poll threads ask of the native side; here, turning
// the user's per-fan preferences into requests to the SMC helper daemon.
#pragma once

#include <functional>
#include <vector>

#include "models.h"
#include "platform/macos/helper_proto.h"
#include "result.h"

namespace orvanite::commands {

// One request to the daemon: its answer, or an error text.
using HelperCall = std::function<Result<platform::macos::Response>(const platform::macos::Request&)>;

// Reads the fans afresh and applies settings.fanModes to every one of them
// through the daemon; blocks until every request is answered or has failed.
Status apply_fan_preferences(const models::AppSettings& settings);
Status apply_fan_preferences(const models::AppSettings& settings, const std::vector<models::FanInfo>& fans,
                             const HelperCall& call);

// After a poll: sets every full-power fan of the list that does not read as
// running at its maximum back to it. Errors are dropped.
void reclaim_fan_preferences(const std::vector<models::FanInfo>& fans, const models::AppSettings& settings);
void reclaim_fan_preferences(const std::vector<models::FanInfo>& fans, const models::AppSettings& settings,
                             const HelperCall& call);

}  // namespace orvanite::commands
