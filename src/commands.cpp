/*
 * Turns the page's commands into native actions, and the user's fan preferences into requests to
 * the SMC helper daemon. command_router registers each command by name. Each handler reads its
 * arguments from the invocation in order, returns the first argument error, and otherwise calls
 * the matching function here. save_settings is the one path that changes stored settings: it
 * normalises them, compares them with the stored ones, stores them, then emits the settings event
 * and refreshes only what changed. Every daemon request goes through the backend's helper gate,
 * either directly or through the HelperCall that helper_call builds.
 */
#include "commands.h"

#include <algorithm>
#include <string>

#include "app_config.h"
#include "backend.h"
#include "models_json.h"
#include "settings.h"
#include "telemetry.h"
#include "tray_item.h"
#include "tray_metrics.h"
#include "tray_popup.h"
#include "utf8_text.h"

namespace orvanite::commands {

namespace macos = platform::macos;

namespace {

// A fan with no entry in fanModes counts as not full power, the same as any other mode.
bool full_power(const models::AppSettings& settings, uint32_t fan_id) {
  auto it = settings.fanModes.find(fan_id);
  return it != settings.fanModes.end() && it->second == models::FanControlPref::FullPower;
}

}  // namespace

HelperCall helper_call(framework::AppHandle& app) {
  // Captures the managed Backend by reference, so the returned call is tied to the app's state and
  // must not be used after that state is gone.
  return [&be = backend(app)](const macos::Request& request) { return be.helper(request); };
}

Status apply_fan_preferences(const models::AppSettings& settings, const std::vector<models::FanInfo>& fans,
                             const HelperCall& call) {
  // With no fans there is nothing to send, so not even the restore request goes out.
  if (fans.empty()) return ok_status();

  bool any_full = std::any_of(fans.begin(), fans.end(), [&](const auto& fan) { return full_power(settings, fan.id); });
  // When no fan is set to full power, one RestoreAllAuto request replaces the per-fan requests.
  if (!any_full) {
    auto restored = call(macos::Request::RestoreAllAuto{});
    if (restored) return ok_status();
    // A missing daemon does not matter while the SMC already runs every fan.
    bool any_manual =
        std::any_of(fans.begin(), fans.end(), [](const auto& fan) { return fan.mode == models::FanMode::Manual; });
    // The restore error is reported only if some fan still reads Manual.
    if (any_manual) return err(restored.error());
    return ok_status();
  }

  std::string errors;
  // Each fan gets its own request, and one failure does not stop the rest. A full-power fan is set
  // to its maxRpm, and every other fan goes back to Auto.
  for (const auto& fan : fans) {
    macos::Request request = full_power(settings, fan.id)
                                 ? macos::Request(macos::Request::SetTarget{fan.id, fan.maxRpm})
                                 : macos::Request(macos::Request::SetMode{fan.id, macos::HelperFanMode::Auto});
    auto answered = call(request);
    if (answered) continue;
    // Failures are joined as "name: error" with "; " between them, e.g. "Left: timeout; Right:
    // timeout".
    if (!errors.empty()) errors += "; ";
    errors += fan.name + ": " + answered.error();
  }
  if (errors.empty()) return ok_status();
  return err(errors);
}

void reclaim_fan_preferences(const std::vector<models::FanInfo>& fans, const models::AppSettings& settings,
                             const HelperCall& call) {
  for (const auto& fan : fans) {
    // Only full-power fans are reclaimed; fans in any other mode are left as the SMC reports them.
    if (!full_power(settings, fan.id)) continue;
    // Widened so a target read near the top of the u32 range cannot wrap
    // and make a fan at full speed look slow.
    bool at_max = fan.mode == models::FanMode::Manual && fan.targetRpm &&
                  uint64_t{*fan.targetRpm} + 300 >= fan.maxRpm;
    if (at_max) continue;
    (void)call(macos::Request::SetTarget{fan.id, fan.maxRpm});
  }
}

// ---------------------------------------------------------------------------
// Commands and events.

namespace fw = framework;
using models::AppSettings;
using models::TrayMetric;

namespace {

// Keeps the order of `list`, including its duplicates, and drops every entry found in `drop`.
std::vector<TrayMetric> without(const std::vector<TrayMetric>& list, const std::vector<TrayMetric>& drop) {
  std::vector<TrayMetric> out;
  for (TrayMetric m : list)
    if (std::find(drop.begin(), drop.end(), m) == drop.end()) out.push_back(m);
  return out;
}

// Keeps the order of `list` and keeps only the entries also found in `keep`.
std::vector<TrayMetric> only_in(const std::vector<TrayMetric>& list, const std::vector<TrayMetric>& keep) {
  std::vector<TrayMetric> out;
  for (TrayMetric m : list)
    if (std::find(keep.begin(), keep.end(), m) != keep.end()) out.push_back(m);
  return out;
}

template <class T>
T clamp_to(T value, T lo, T hi) {
  // Expects lo <= hi. Values below lo become lo and values above hi become hi.
  return std::min(std::max(value, lo), hi);
}

void hide_popup(fw::AppHandle& app) {
  if (fw::Window* popup = app.get_window(POPUP_WINDOW)) (void)popup->hide();
}

// Turns a Status into the page's answer: JSON null on success, the error text otherwise.
fw::CommandResult null_or(const Status& status) {
  if (!status) return err(status.error());
  return fw::Json(nullptr);
}

}  // namespace

fw::JsonText snapshot_text(const models::SystemSnapshot& snapshot) { return {json::to_compact(snapshot)}; }

fw::JsonText settings_text(const AppSettings& settings) { return {json::to_compact(settings)}; }

AppSettings normalize_settings(AppSettings s) {
  // For example, 250 becomes 700 and 5000 becomes 1000.
  s.pollIntervalMs = clamp_to<uint64_t>(s.pollIntervalMs, 700, 1000);

  auto& tray = s.tray;
  // The title draws the separator between every two parts on every render.
  tray.separator = tray::first_characters(tray.separator, tray::SEPARATOR_MAX_CHARACTERS);
  if (text::trim_white_space(tray.fontFamily).empty()) tray.fontFamily = "system";
  // A font size of 0 is kept as it is; any other size is clamped to 9 to 18. The digit size below
  // follows the same rule, while the icon size is always clamped.
  if (tray.fontSizePt != 0) tray.fontSizePt = clamp_to<uint32_t>(tray.fontSizePt, 9, 18);
  tray.batteryIconSizePt = clamp_to<uint32_t>(tray.batteryIconSizePt, 14, 28);
  if (tray.batteryDigitSizePt != 0) tray.batteryDigitSizePt = clamp_to<uint32_t>(tray.batteryDigitSizePt, 8, 20);

  auto& popup = s.popup;
  // When an order exists, hidden is limited to widgets in that order and the shown widgets are the
  // order minus hidden. For example, order [A,B,C] with hidden [B,D] gives hidden [B] and widgets
  // [A,C]. Without an order, the widgets list itself becomes the order and nothing is hidden.
  if (!popup.order.empty()) {
    auto order = models::normalize_popup_widgets(popup.order);
    auto hidden = only_in(models::normalize_popup_widgets(popup.hidden), order);
    popup.widgets = without(order, hidden);
    popup.order = std::move(order);
    popup.hidden = std::move(hidden);
  } else {
    popup.widgets = models::normalize_popup_widgets(popup.widgets);
    popup.order = popup.widgets;
    popup.hidden.clear();
  }
  return s;
}

Result<AppSettings> save_settings(fw::AppHandle& app, AppSettings settings) {
  auto& state = app.state<settings::SettingsState>();
  AppSettings next = normalize_settings(std::move(settings));

  // The changes are measured against the settings stored before this save, so they must be
  // computed before state.set replaces them.
  const AppSettings current = state.get();
  const bool fans_changed = current.fanModes != next.fanModes;
  const bool tray_changed = !(current.tray == next.tray);
  const bool appearance_changed = current.appearance != next.appearance;
  const bool interval_changed = current.pollIntervalMs != next.pollIntervalMs;

  auto stored = state.set(app, std::move(next));
  // A failed store returns before any event is sent or anything is refreshed.
  if (!stored) return err(stored.error());
  AppSettings saved = std::move(*stored);

  (void)app.emit_text(SETTINGS_EVENT, settings_text(saved));
  const Backend& be = backend(app);
  if (appearance_changed) tray::apply_window_appearance(app, saved);
  // The title is redrawn with the latest snapshot only when its look could have changed.
  if (appearance_changed || tray_changed) be.refresh_tray_title(app, tray::current_snapshot(app), saved);
  if (interval_changed) {
    // The host poll thread is woken only if its wake channel is managed, so that it can pick up
    // the new interval; a failed send is ignored.
    if (auto* wake = app.try_state<tray::HostPollWake>()) (void)wake->sender.try_send();
  }
  if (fans_changed) {
    // The fans are read fresh at this point, and the outcome is emitted either way: an empty
    // string means success.
    auto applied = apply_fan_preferences(saved, be.read_fans(), helper_call(app));
    (void)app.emit(FAN_ERROR_EVENT, fw::Json(applied ? std::string() : applied.error()));
  }
  return saved;
}

Status set_fan_auto(fw::AppHandle& app, uint32_t id) {
  // The daemon's answer is dropped; only success or the error text is passed on.
  auto answered = backend(app).helper(macos::Request::SetMode{id, macos::HelperFanMode::Auto});
  if (!answered) return err(answered.error());
  return ok_status();
}

Status set_fan_manual(fw::AppHandle& app, uint32_t id, uint32_t rpm) {
  auto answered = backend(app).helper(macos::Request::SetTarget{id, rpm});
  if (!answered) return err(answered.error());
  return ok_status();
}

void open_main_window(fw::AppHandle& app) {
  hide_popup(app);
  tray::show_main_window(app);
}

void open_main_settings(fw::AppHandle& app) {
  hide_popup(app);
  // The telemetry client is optional; the screen is recorded only when one is managed, and its
  // result is ignored.
  if (auto* client = app.try_state<telemetry::Telemetry>()) (void)client->set_main_screen(telemetry::SETTINGS_SCREEN);
  tray::show_main_window(app);
  (void)app.emit(OPEN_SETTINGS_EVENT, fw::Json(nullptr));
}

std::vector<std::string> list_tray_metrics() {
  return {models::TRAY_METRIC_NAMES.begin(), models::TRAY_METRIC_NAMES.end()};
}

// A successful Ping counts as the daemon being reachable; any error reads as false.
bool smc_helper_status(fw::AppHandle& app) { return backend(app).helper(macos::Request::Ping{}).ok(); }

std::string format_tray_preview(const AppSettings& settings, const models::SystemSnapshot& snapshot) {
  return tray::format_title(snapshot, settings.tray);
}

Status set_popup_window_size(fw::AppHandle& app, double width, double height) {
  fw::Window* popup = app.get_window(POPUP_WINDOW);
  // With no popup window there is nothing to resize, and that counts as success.
  if (!popup) return ok_status();
  // Each side is clamped on its own. For example, 600 by 50 becomes 480 by 120.
  return popup->set_size({clamp_to(width, POPUP_MIN_WIDTH, POPUP_MAX_WIDTH),
                          clamp_to(height, POPUP_MIN_HEIGHT, POPUP_MAX_HEIGHT)});
}

fw::CommandRouter command_router() {
  auto read_settings = [](const fw::Json& v) { return json::deserialize<AppSettings>(v); };
  auto read_snapshot = [](const fw::Json& v) { return json::deserialize<models::SystemSnapshot>(v); };

  fw::CommandRouter router;
  router.sync("get_snapshot", [](fw::Invocation& call) -> fw::CommandResult {
    return snapshot_text(tray::current_snapshot(call.app));
  });
  router.sync("get_settings", [](fw::Invocation& call) -> fw::CommandResult {
    return settings_text(call.app.state<settings::SettingsState>().get());
  });
  router.sync("save_settings", [read_settings](fw::Invocation& call) -> fw::CommandResult {
    auto settings = call.arg("settings", read_settings);
    if (!settings) return err(settings.error());
    auto saved = save_settings(call.app, std::move(*settings));
    if (!saved) return err(saved.error());
    return settings_text(*saved);
  });
  router.sync("set_fan_auto", [](fw::Invocation& call) -> fw::CommandResult {
    auto id = call.arg_u32("id");
    if (!id) return err(id.error());
    return null_or(set_fan_auto(call.app, *id));
  });
  router.sync("set_fan_manual", [](fw::Invocation& call) -> fw::CommandResult {
    auto id = call.arg_u32("id");
    if (!id) return err(id.error());
    auto rpm = call.arg_u32("rpm");
    if (!rpm) return err(rpm.error());
    return null_or(set_fan_manual(call.app, *id, *rpm));
  });
  router.sync("open_main_window", [](fw::Invocation& call) -> fw::CommandResult {
    open_main_window(call.app);
    return fw::Json(nullptr);
  });
  router.sync("open_main_settings", [](fw::Invocation& call) -> fw::CommandResult {
    open_main_settings(call.app);
    return fw::Json(nullptr);
  });
  router.sync("list_tray_metrics", [](fw::Invocation&) -> fw::CommandResult { return fw::Json(list_tray_metrics()); });
  router.sync("smc_helper_status", [](fw::Invocation& call) -> fw::CommandResult {
    return fw::Json(smc_helper_status(call.app));
  });
  // Both arguments must parse. The preview uses only the settings and snapshot the page sent, not
  // the stored ones.
  router.sync("format_tray_preview", [read_settings, read_snapshot](fw::Invocation& call) -> fw::CommandResult {
    auto settings = call.arg("settings", read_settings);
    if (!settings) return err(settings.error());
    auto snapshot = call.arg("snapshot", read_snapshot);
    if (!snapshot) return err(snapshot.error());
    return fw::Json(format_tray_preview(*settings, *snapshot));
  });
  router.sync("set_popup_window_size", [](fw::Invocation& call) -> fw::CommandResult {
    auto width = call.arg_f64("width");
    if (!width) return err(width.error());
    auto height = call.arg_f64("height");
    if (!height) return err(height.error());
    return null_or(set_popup_window_size(call.app, *width, *height));
  });
  // The only command registered as asynchronous; all the others answer synchronously.
  router.async("track_screen", telemetry::track_screen_command);
  return router;
}

}  // namespace orvanite::commands
