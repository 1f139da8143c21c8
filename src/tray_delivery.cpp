/*
 * Turns a system snapshot into the menu-bar item's title and delivers it to the item on the main
 * thread. refresh_tray_title detects charging flips to start a short body-width animation and
 * builds the layout. It skips the rest when the visual key matches the last delivered key;
 * otherwise it renders an image or a plain title and passes it to dispatch_tray_main_update. Off
 * the main thread, updates land in a single pending slot where the newest wins, and one queued
 * main-thread drain, guarded by drain_scheduled, applies them. The animation ticker only wakes the
 * host poll thread; each frame's width comes from animation_width during later refreshes.
 */
#include "tray_delivery.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <system_error>

#include "framework/fatal.h"
#include "tray_battery.h"
#include "tray_item.h"
#include "tray_metrics.h"
#include "tray_title_image.h"
#include "utf8_text.h"

namespace orvanite::tray {

namespace {

void schedule_drain(framework::AppHandle& app, TrayState& state) {
  bool expected = false;
  // Only the caller that moves the flag from false to true queues a drain, so updates from many
  // threads share one main-thread call; drain_tray_updates clears the flag.
  if (!state.drain_scheduled.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  // When the queue refuses the call the flag stays set.
  (void)app.run_on_main_thread([&app] { drain_tray_updates(app); });
}

// Sleeps for `d`, or less when the stop is requested meanwhile.
void sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate is never true, so the wait ends only on timeout or on a stop request; the local
  // mutex and condition variable exist just to wait on.
  cv.wait_for(lock, stop, d, [] { return false; });
}

uint64_t now_ms() {
  // Wall-clock milliseconds, clamped to 0 before the epoch; animation_width counts a clock that
  // goes back as zero elapsed.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : uint64_t(ms);
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

bool is_dark(framework::AppHandle& app, models::AppearanceMode appearance) {
  // An explicit appearance wins; System asks the main window's theme and treats a missing window
  // or a failed query as light.
  switch (appearance) {
    case models::AppearanceMode::Light:
      return false;
    case models::AppearanceMode::Dark:
      return true;
    case models::AppearanceMode::System:
      break;
  }
  framework::Window* main = app.get_window("main");
  if (main == nullptr) return false;
  const auto theme = main->theme();
  return theme.ok() && *theme == framework::Theme::Dark;
}

// Starts the charging animation when the flip changes the body width by more
// than a pixel.
void start_animation(framework::AppHandle& app, TrayState& state,
                     const models::TraySettings& tray, double charge, bool was_charging,
                     bool charging) {
  const auto match = match_font(tray.fontFamily, 400);
  if (!match) return;
  // Measured with the file's first face, whatever face the matcher named.
  const auto font = load_font_file(match->path, 0);
  if (!font) return;
  const BatteryStyle style = battery_style(tray, true);
  // The height is two pixels per point with at least 18 pt, so 36 px at the smallest.
  const uint32_t h = uint32_t(std::lround(2.0 * std::max<uint32_t>(style.icon_pt, 18)));
  const uint8_t percent = glyph_percent(charge);
  // Both widths use the same percent and font, so only the charging flag differs between them.
  const float prev = natural_body_width({0.0f, percent, was_charging}, *font, h, style);
  const float now = natural_body_width({0.0f, percent, charging}, *font, h, style);
  // Flips that change the width by one pixel or less redraw without an animation.
  if (std::fabs(prev - now) <= 1.0f) return;
  // Widths are stored as hundredths in integer atomics: 57.0 px becomes 5700.
  state.anim_from_x100.store(uint64_t(prev * 100.0f), std::memory_order_relaxed);
  state.anim_to_x100.store(uint64_t(now * 100.0f), std::memory_order_relaxed);
  state.anim_start_ms.store(now_ms(), std::memory_order_relaxed);
  state.animating.store(true, std::memory_order_relaxed);
  // A new start replaces the ticker of any earlier flip.
  spawn_animation_timer(app);
}

const TrayIconPart::Battery* first_battery(const std::vector<TrayIconPart>& parts) {
  for (const auto& p : parts) {
    if (const auto* b = std::get_if<TrayIconPart::Battery>(&p.value)) return b;
  }
  return nullptr;
}

const TrayIconPart::NetworkStack* first_network(const std::vector<TrayIconPart>& parts) {
  for (const auto& p : parts) {
    if (const auto* n = std::get_if<TrayIconPart::NetworkStack>(&p.value)) return n;
  }
  return nullptr;
}

}  // namespace

void TrayState::start_ticker(std::function<void(std::stop_token)> ticks) {
  std::lock_guard lock(ticker_mutex_);
  // Once stop_threads has run, no new ticker starts.
  if (stopped_) return;
  // The ticks of an earlier flip: the new animation's ticks cover them.
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
  try {
    // A failed thread spawn ends the process.
    ticker_ = std::jthread(std::move(ticks));
  } catch (const std::system_error&) {
    framework::fatal("failed to spawn thread");
  }
}

void TrayState::stop_threads() {
  std::lock_guard lock(ticker_mutex_);
  stopped_ = true;
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
}

std::string visual_key(const std::string& title, const models::AppSettings& settings,
                       const std::vector<TrayIconPart>& parts, bool dark) {
  const models::TraySettings& t = settings.tray;
  std::string battery;
  if (const auto* b = first_battery(parts)) {
    // The key gathers everything the drawing depends on: title, font and size settings, battery
    // percent and charging, network texts, darkness, appearance and metric order.
    battery = fmt::format("{}:{}", b->percent, b->charging ? 1 : 0);
  }
  std::string network;
  if (const auto* n = first_network(parts)) network = n->up + ":" + n->down;
  std::string metrics;
  for (size_t i = 0; i < t.metrics.size(); ++i) {
    if (i > 0) metrics += ',';
    metrics += models::TRAY_METRIC_DEBUG_NAMES[size_t(t.metrics[i])];
  }
  return fmt::format(
      "{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", title, text::trim_white_space(t.fontFamily),
      t.fontSizePt, bool_text(t.showIcon), bool_text(t.showAppIcon), t.batteryIconSizePt,
      t.batteryDigitSizePt, models::BATTERY_DIGIT_COLOR_NAMES[size_t(t.batteryDigitColor)],
      t.showBatteryPercent ? "1" : "0",
      t.temperatureUnit == models::TemperatureUnit::Fahrenheit ? "F" : "C", battery, network,
      bool_text(dark), models::APPEARANCE_MODE_NAMES[size_t(settings.appearance)], metrics);
}

// Eases out with a cubic: from + (to - from)(1 - (1 - t)^3). Example: from 44 to 57 at 100 ms of
// 200 gives t 0.5 and 44 + 13 * 0.875 = 55.375.
float animation_width(TrayState& state, uint64_t now) {
  if (!state.animating.load(std::memory_order_relaxed)) return 0.0f;
  const uint64_t start = state.anim_start_ms.load(std::memory_order_relaxed);
  const float elapsed = now > start ? float(now - start) : 0.0f;
  const float t = std::min(elapsed / float(ANIMATION_MS), 1.0f);
  // Reaching the end clears animating, so this call and later ones report 0 and the still frame
  // follows.
  if (t >= 1.0f) {
    state.animating.store(false, std::memory_order_relaxed);
    return 0.0f;
  }
  const float from = float(state.anim_from_x100.load(std::memory_order_relaxed)) / 100.0f;
  const float to = float(state.anim_to_x100.load(std::memory_order_relaxed)) / 100.0f;
  const float rest = 1.0f - t;
  return from + (to - from) * (1.0f - rest * rest * rest);
}

void refresh_tray_title(framework::AppHandle& app, const models::SystemSnapshot& snapshot,
                        const models::AppSettings& settings) {
  const models::TraySettings& tray = settings.tray;
  // With showIcon off, the title is empty and the layout has no parts.
  const std::string title = tray.showIcon ? format_title(snapshot, tray) : std::string();
  const bool charging = snapshot.host.battery.isCharging;
  const std::optional<double>& charge = snapshot.host.battery.chargePercent;

  TrayState* state = app.try_state<TrayState>();
  float width = 0.0f;
  if (state != nullptr) {
    // The exchange hands each flip to exactly one caller.
    const bool was = state->last_charging.exchange(charging, std::memory_order_relaxed);
    // Animates only when the percent digits are shown and a charge is known.
    if (was != charging && tray.showBatteryPercent && charge) {
      start_animation(app, *state, tray, *charge, was, charging);
    }
    // Read after any start, so the first refresh of a new animation already uses its width.
    width = animation_width(*state, now_ms());
  }

  const std::vector<TrayIconPart> parts =
      tray.showIcon ? tray_metric_layout(snapshot, tray, width) : std::vector<TrayIconPart>{};
  const bool dark = is_dark(app, settings.appearance);
  const std::string key = visual_key(title, settings, parts, dark);

  bool unchanged = false;
  // Deduplicates only still frames: animation frames share the still key, so every frame must be
  // drawn.
  if (width == 0.0f && state != nullptr) {
    std::lock_guard lock(state->last_key_mutex);
    unchanged = state->last_key == key;
  }
  if (!unchanged) {
    const std::optional<framework::RgbaImage>& icon = app.default_window_icon();
    // The app icon is passed only when the setting asks for it and the app has one.
    const framework::RgbaImage* app_icon = tray.showAppIcon && icon ? &*icon : nullptr;
    std::optional<Image> image;
    // When no image is wanted or rendering yields none, the plain title with the optional app icon
    // is delivered instead.
    if (wants_title_image(parts, tray)) image = render_title_image(parts, tray, app_icon);
    TrayMainUpdate update =
        image ? TrayMainUpdate{TrayMainUpdate::Image{std::move(image->pixels), image->width, image->height, true, title}}
              : TrayMainUpdate{TrayMainUpdate::Title{
                    title, app_icon ? std::optional<framework::RgbaImage>(*app_icon) : std::nullopt,
                    tray.showAppIcon}};
    // Without managed state, dispatch also finds none and drops the update.
    if (state == nullptr) {
      dispatch_tray_main_update(app, std::move(update));
    } else {
      // Holding deliver_mutex across the dispatch and the key write keeps two refreshes from
      // leaving one's key beside the other's item.
      std::lock_guard order(state->deliver_mutex);
      dispatch_tray_main_update(app, std::move(update));
      // The key leaves out the body width, so a frame of the animation must
      // not match the still look that ends it: however late the last tick
      // comes, the end frame is drawn.
      std::lock_guard lock(state->last_key_mutex);
      state->last_key = width == 0.0f ? key : std::string();
    }
  }

  (void)app.emit_latest(TRAY_TITLE_EVENT, framework::JsonText{framework::Json(title).dump()});
  if (state != nullptr) {
    std::lock_guard lock(state->last_title_mutex);
    state->last_title = title;
  }
}

void dispatch_tray_main_update(framework::AppHandle& app, TrayMainUpdate update) {
  TrayState* state = app.try_state<TrayState>();
  if (state == nullptr) return;
  // On the main thread, the update is applied at once.
  if (state->main_thread == std::this_thread::get_id()) {
    // What still waits for a drain is older than this update: applied after
    // it, it would stay on the item.
    {
      std::lock_guard lock(state->pending_mutex);
      state->pending.reset();
    }
    std::lock_guard lock(state->apply_lock);
    apply_tray_main_update(app, update);
    return;
  }
  {
    std::lock_guard lock(state->pending_mutex);
    // Overwrites any pending update, since only the newest matters.
    state->pending = std::move(update);
  }
  schedule_drain(app, *state);
}

void apply_tray_main_update(framework::AppHandle& app, const TrayMainUpdate& update) {
  HeldTray* held = app.try_state<HeldTray>();
  // Updates arriving before the item exists are dropped.
  if (held == nullptr || !held->item) return;
  framework::TrayItem& item = *held->item;
  // An image update clears the text title so the image shows alone; the title string still goes to
  // set_title_text.
  if (const auto* image = std::get_if<TrayMainUpdate::Image>(&update.value)) {
    (void)item.set_title("");
    (void)item.set_icon(framework::RgbaImage{image->rgba, image->width, image->height});
    (void)item.set_icon_as_template(image->is_template);
    (void)item.set_title_text(image->title);
    return;
  }
  const auto& title = std::get<TrayMainUpdate::Title>(update.value);
  (void)item.set_title(title.title);
  // Without an app icon to show, the icon is cleared so an earlier title image does not linger.
  if (title.show_app_icon && title.app_icon) {
    (void)item.set_icon(*title.app_icon);
    (void)item.set_icon_as_template(true);
  } else {
    (void)item.set_icon(std::nullopt);
  }
  (void)item.set_title_text(title.title);
}

void drain_tray_updates(framework::AppHandle& app) {
  TrayState* state = app.try_state<TrayState>();
  if (state == nullptr) return;
  // Loops until the slot stays empty, because producers can refill it while an update is applied.
  for (;;) {
    std::optional<TrayMainUpdate> update;
    {
      std::lock_guard lock(state->pending_mutex);
      // The swap empties the slot under the lock; applying happens outside pending_mutex so
      // producers are not blocked.
      update.swap(state->pending);
    }
    if (!update) break;
    std::lock_guard lock(state->apply_lock);
    apply_tray_main_update(app, *update);
  }
  state->drain_scheduled.store(false, std::memory_order_release);
  // An update that arrived after the last look but before the flag was
  // cleared found a drain still queued: queue another for it.
  bool waiting = false;
  {
    std::lock_guard lock(state->pending_mutex);
    waiting = state->pending.has_value();
  }
  if (waiting) schedule_drain(app, *state);
}

void run_animation_ticks(framework::AppHandle& app,
                         const std::function<void(std::chrono::milliseconds)>& sleep,
                         std::stop_token stop) {
  // Eight ticks 33 ms apart cover about 264 ms, past the 200 ms animation, so a wake arrives after
  // the end and the still frame is drawn.
  for (int i = 0; i < ANIMATION_TICKS; ++i) {
    sleep(std::chrono::milliseconds(ANIMATION_TICK_MS));
    // Checked after each sleep, so a newer animation's start stops this loop promptly.
    if (stop.stop_requested()) return;
    // Looked up on every tick: the first render may come before the poll
    // threads exist.
    if (HostPollWake* wake = app.try_state<HostPollWake>()) (void)wake->sender.try_send();
  }
}

void spawn_animation_timer(framework::AppHandle& app) {
  TrayState* state = app.try_state<TrayState>();
  if (state == nullptr) return;
  // The ticker's stop token both shortens the sleeps and ends the tick loop.
  state->start_ticker([&app](std::stop_token stop) {
    run_animation_ticks(app, [&stop](std::chrono::milliseconds d) { sleep_unless_stopped(stop, d); }, stop);
  });
}

}  // namespace orvanite::tray
