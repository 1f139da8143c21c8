#include "commands.h"

#include <algorithm>
#include <string>

#include "platform/macos/fans.h"
#include "platform/macos/helper_client.h"

namespace orvanite::commands {

namespace macos = platform::macos;

namespace {

bool full_power(const models::AppSettings& settings, uint32_t fan_id) {
  auto it = settings.fanModes.find(fan_id);
  return it != settings.fanModes.end() && it->second == models::FanControlPref::FullPower;
}

Result<macos::Response> call_daemon(const macos::Request& request) { return macos::helper_client::call(request); }

}  // namespace

Status apply_fan_preferences(const models::AppSettings& settings) {
  return apply_fan_preferences(settings, macos::read_fans(), call_daemon);
}

Status apply_fan_preferences(const models::AppSettings& settings, const std::vector<models::FanInfo>& fans,
                             const HelperCall& call) {
  if (fans.empty()) return ok_status();

  bool any_full = std::any_of(fans.begin(), fans.end(), [&](const auto& fan) { return full_power(settings, fan.id); });
  if (!any_full) {
    auto restored = call(macos::Request::RestoreAllAuto{});
    if (restored) return ok_status();
    // A missing daemon does not matter while the SMC already runs every fan.
    bool any_manual =
        std::any_of(fans.begin(), fans.end(), [](const auto& fan) { return fan.mode == models::FanMode::Manual; });
    if (any_manual) return err(restored.error());
    return ok_status();
  }

  std::string errors;
  for (const auto& fan : fans) {
    macos::Request request = full_power(settings, fan.id)
                                 ? macos::Request(macos::Request::SetTarget{fan.id, fan.maxRpm})
                                 : macos::Request(macos::Request::SetMode{fan.id, macos::HelperFanMode::Auto});
    auto answered = call(request);
    if (answered) continue;
    if (!errors.empty()) errors += "; ";
    errors += fan.name + ": " + answered.error();
  }
  if (errors.empty()) return ok_status();
  return err(errors);
}

void reclaim_fan_preferences(const std::vector<models::FanInfo>& fans, const models::AppSettings& settings) {
  reclaim_fan_preferences(fans, settings, call_daemon);
}

void reclaim_fan_preferences(const std::vector<models::FanInfo>& fans, const models::AppSettings& settings,
                             const HelperCall& call) {
  for (const auto& fan : fans) {
    if (!full_power(settings, fan.id)) continue;
    // Widened so a target read near the top of the u32 range cannot wrap
    // and make a fan at full speed look slow.
    bool at_max = fan.mode == models::FanMode::Manual && fan.targetRpm &&
                  uint64_t{*fan.targetRpm} + 300 >= fan.maxRpm;
    if (at_max) continue;
    (void)call(macos::Request::SetTarget{fan.id, fan.maxRpm});
  }
}

}  // namespace orvanite::commands
