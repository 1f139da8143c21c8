// What the page and the poll threads ask of the native side: the command
// table with its events, and the user's per-fan preferences turned into
// requests to the SMC helper daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app_handle.h"
#include "framework/invoke.h"
#include "models.h"
#include "platform/macos/helper_proto.h"
#include "result.h"

namespace orvanite::commands {

// One request to the daemon: its answer, or an error text.
using HelperCall = std::function<Result<platform::macos::Response>(const platform::macos::Request&)>;

// Applies settings.fanModes to every fan of the list through the daemon;
// blocks until every request is answered or has failed.
Status apply_fan_preferences(const models::AppSettings& settings, const std::vector<models::FanInfo>& fans,
                             const HelperCall& call);

// After a poll: sets every full-power fan of the list that does not read as
// running at its maximum back to it. Errors are dropped.
void reclaim_fan_preferences(const std::vector<models::FanInfo>& fans, const models::AppSettings& settings,
                             const HelperCall& call);

// The app's requests to the daemon, through the backend's gate: refused
// once the exit has begun.
HelperCall helper_call(framework::AppHandle& app);

// ---------------------------------------------------------------------------
// The commands the page calls, and the events the native side pushes.

inline constexpr std::string_view SNAPSHOT_EVENT = "orvanite://snapshot";
inline constexpr std::string_view SETTINGS_EVENT = "orvanite://settings";
inline constexpr std::string_view FAN_ERROR_EVENT = "orvanite://fan-error";
inline constexpr std::string_view OPEN_SETTINGS_EVENT = "orvanite://open-settings";

// The popup's size limits, in logical points.
inline constexpr double POPUP_MIN_WIDTH = 280, POPUP_MAX_WIDTH = 480;
inline constexpr double POPUP_MIN_HEIGHT = 120, POPUP_MAX_HEIGHT = 900;

// A record in the JSON form the page reads, written once: its keys in their
// declaration order.
framework::JsonText snapshot_text(const models::SystemSnapshot& snapshot);
framework::JsonText settings_text(const models::AppSettings& settings);

// The ranges, the separator's length and the widget lists a save applies;
// nothing else is touched.
models::AppSettings normalize_settings(models::AppSettings settings);

// Stores the normalised settings and brings the title, the appearance, the
// host poll thread and the fans in line with what changed. The fans get the
// preferences of the settings stored by this save, and "orvanite://fan-error"
// tells the outcome before the answer.
Result<models::AppSettings> save_settings(framework::AppHandle& app, models::AppSettings settings);

Status set_fan_auto(framework::AppHandle& app, uint32_t id);
Status set_fan_manual(framework::AppHandle& app, uint32_t id, uint32_t rpm);
void open_main_window(framework::AppHandle& app);
void open_main_settings(framework::AppHandle& app);
std::vector<std::string> list_tray_metrics();
bool smc_helper_status(framework::AppHandle& app);
std::string format_tray_preview(const models::AppSettings& settings, const models::SystemSnapshot& snapshot);
Status set_popup_window_size(framework::AppHandle& app, double width, double height);

// The whole command table.
framework::CommandRouter command_router();

}  // namespace orvanite::commands
