/*
 * Runs the menu-bar item and the two poll threads that keep it and the windows current. setup_tray
 * builds the item from a first snapshot and manages the state the later refreshes use. The device
 * and host threads each loop over a guarded cycle that collects readings and hands them to
 * emit_snapshot, which stores the latest snapshot, sends the heartbeat, re-asserts fan
 * preferences, re-renders the title and emits it. The cycles then wait on wake channels, which the
 * watchers, window_opened and stop requests can end early. begin_exit and quit order the shutdown
 * so that the daemon's gate closes after the poll threads are asked to stop.
 */
#include "tray_item.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <variant>

#include "backend.h"
#include "commands.h"
#include "framework/autostart.h"
#include "framework/fatal.h"
#include "on_screen.h"
#include "platform/macos/child_process.h"
#include "platform/macos/time_text.h"
#include "settings.h"
#include "tray_delivery.h"
#include "tray_metrics.h"
#include "tray_popup.h"

namespace orvanite::tray {

namespace fw = framework;
namespace macos = platform::macos;
using namespace std::chrono_literals;

namespace {

constexpr auto HOTPLUG_WAIT = 1s;
constexpr auto AFTER_HOTPLUG_PAUSE = 500ms;
constexpr auto DISCONNECTED_PAUSE = 1s;

// One failed cycle must not end a poll thread: that would end the heartbeat.
template <class Fn>
void guarded(const char* thread, Fn&& cycle) {
  // Both a std::exception and any other thrown value are caught, so every failure is reported and
  // the loop calling this goes on to its wait.
  try {
    cycle();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvanite: %s poll cycle failed: %s\n", thread, e.what());
  } catch (...) {
    std::fprintf(stderr, "orvanite: %s poll cycle failed\n", thread);
  }
}

// The layout is built with animation width 0 only to learn its kinds of parts: any Battery or
// NetworkStack part, or the metrics drawing of should_draw_metrics, means the title is rendered as
// an image.
bool draws_image(const std::vector<TrayIconPart>& layout, const models::TraySettings& tray) {
  bool has_glyph = std::any_of(layout.begin(), layout.end(), [](const TrayIconPart& part) {
    return !std::holds_alternative<TrayIconPart::Text>(part.value);
  });
  return has_glyph || should_draw_metrics(tray);
}

}  // namespace

std::vector<fw::MenuEntry> tray_menu() {
  return {
      fw::MenuEntry::item("show", "Orvanite"),
      fw::MenuEntry::item("settings", "Settings\u2026"),
      fw::MenuEntry::divider(),
      fw::MenuEntry::item("launch_at_login", "Launch at Login"),
      fw::MenuEntry::item("check_updates", "Check for Updates\u2026"),
      fw::MenuEntry::divider(),
      fw::MenuEntry::item("quit", "Quit Orvanite"),
  };
}

models::SystemSnapshot current_snapshot(fw::AppHandle& app) {
  const Backend& be = backend(app);
  // Before the poll threads have stored a snapshot, or when LatestSnapshot is not managed yet (as
  // during setup_tray), this falls through to readings that run no tool.
  if (auto* latest = app.try_state<LatestSnapshot>()) {
    std::optional<models::SystemSnapshot> copy;
    {
      // The copy is taken under the lock, and the backend's device cache is read only after the
      // lock is released.
      std::lock_guard lock(latest->mutex);
      copy = latest->snapshot;
    }
    if (copy) {
      copy->devices = be.devices_from_cache();
      return std::move(*copy);
    }
  }
  return be.collect_snapshot_without_tools();
}

Status setup_tray(fw::AppHandle& app) {
  fw::TrayConfig config;
  config.id = TRAY_ID;
  config.menu = tray_menu();
  config.menu_on_left_click = false;
  config.tooltip = TRAY_TOOLTIP;
  config.on_menu_event = on_menu_event;
  config.on_tray_event = on_tray_event;

  const models::AppSettings settings = app.state<settings::SettingsState>().get();
  const Backend& be = backend(app);
  const models::SystemSnapshot snapshot = current_snapshot(app);

  // Until the first render replaces it, an item that will show an image
  // starts empty rather than flashing its text.
  const auto& tray = settings.tray;
  std::string title = tray.showIcon ? format_title(snapshot, tray) : std::string();
  // When an image will be drawn, neither the title nor the icon is set here, so the item starts
  // empty until refresh_tray_title renders it.
  if (!draws_image(tray_metric_layout(snapshot, tray, 0), tray)) {
    config.title = std::move(title);
    if (tray.showAppIcon && app.default_window_icon()) {
      config.icon = app.default_window_icon();
      config.icon_as_template = true;
    }
  }

  auto item = app.create_tray(std::move(config));
  if (!item) return err(item.error());

  // HeldTray, TrayState and LatestSnapshot are managed before the first refresh, which finds the
  // item and its title state through the app.
  app.manage(std::make_shared<HeldTray>(HeldTray{std::move(*item)}));
  app.manage(std::make_shared<TrayState>());
  app.manage(std::make_shared<LatestSnapshot>());
  // The snapshot passed here is the one the initial title was built from, so the first render
  // matches the config.
  be.refresh_tray_title(app, snapshot, settings);
  return ok_status();
}

void on_menu_event(fw::AppHandle& app, const std::string& id) {
  if (id == "show" || id == "settings") {
    show_main_window(app);
  } else if (id == "check_updates") {
    show_main_window(app);
    (void)app.emit(commands::OPEN_SETTINGS_EVENT, fw::Json("updates"));
  } else if (id == "launch_at_login") {
    toggle_launch_at_login(app);
  } else if (id == "quit") {
    quit(app);
  }
}

// Each step is skipped when its state is not managed, so a call before setup or a second call does
// nothing extra.
void begin_exit(fw::AppHandle& app) {
  if (auto* held = app.try_state<HeldTray>()) held->item->remove();
  if (auto* polls = app.try_state<PollThreads>()) polls->request_stop();
  if (const Backend* be = app.try_state<Backend>()) be->helper_gate->close();
}

bool exit_begun(fw::AppHandle& app) {
  const Backend* be = app.try_state<Backend>();
  // Without a managed Backend, this reports that no exit has begun.
  return be && be->helper_gate->closed();
}

void quit(fw::AppHandle& app) {
  begin_exit(app);
  // The gate is closed by begin_exit before this restore is sent.
  if (const Backend* be = app.try_state<Backend>()) (void)be->helper_gate->restore_all_auto();
  app.exit(0);
}

void on_tray_event(fw::AppHandle& app, const fw::TrayClickEvent& event) {
  // Only a left-button release opens or closes the popup; the menu does not open on left click
  // because the config sets menu_on_left_click to false.
  if (event.button == fw::MouseButton::Left && event.button_state == fw::MouseButtonState::Up) {
    toggle_popup_window(app, event.rect, event.position);
  }
}

void toggle_launch_at_login(fw::AppHandle& app) {
  auto& login = app.state<fw::LaunchAtLogin>();
  auto enabled = login.is_enabled();
  // A system state that cannot be read counts as disabled, so a failed read leads to an enable
  // attempt and a stored true.
  const bool was = enabled && *enabled;
  (void)(was ? login.disable() : login.enable());
  auto& state = app.state<settings::SettingsState>();
  (void)state.update(app, [was](models::AppSettings& s) { s.launchAtLogin = !was; });
  // The pages hold a copy of the settings and save it whole: without the
  // new value their next save would undo this choice. Memory holds it even
  // when the file could not be written.
  (void)app.emit_text(commands::SETTINGS_EVENT, commands::settings_text(state.get()));
}

std::chrono::milliseconds host_poll_wait(const models::AppSettings& settings) {
  // The interval is kept to 700..1000 ms: a setting of 2000 waits 1000 ms, and one of 300 waits
  // 700 ms.
  return std::chrono::milliseconds(std::clamp<uint64_t>(settings.pollIntervalMs, 700, 1000));
}

void emit_snapshot(fw::AppHandle& app, const models::SystemSnapshot& snapshot, const models::AppSettings& settings) {
  const Backend& be = backend(app);
  // The devices in the argument are replaced by the cache, so every consumer below sees the same
  // device list as current_snapshot.
  models::SystemSnapshot copy = snapshot;
  copy.devices = be.devices_from_cache();
  // The snapshot is stored before the title refresh and the event, so a window or popup that asks
  // afterwards gets at least these figures.
  if (auto* latest = app.try_state<LatestSnapshot>()) {
    std::lock_guard lock(latest->mutex);
    latest->snapshot = copy;
  }
  (void)be.helper(macos::Request::Heartbeat{});
  commands::reclaim_fan_preferences(copy.host.fans, settings, commands::helper_call(app));
  be.refresh_tray_title(app, copy, settings);
  (void)app.emit_latest(commands::SNAPSHOT_EVENT, commands::snapshot_text(copy));
}

namespace {

bool discovery_due(fw::AppHandle& app, DevicePoll& poll, std::chrono::steady_clock::time_point now) {
  // Discovery is due with no earlier discovery, after a request, once DISCOVERY_WHEN_UNSEEN has
  // passed, or when the steady clock reads earlier than the last discovery; otherwise it is due
  // only while devices are on screen.
  if (!poll.last_discovery || poll.requested || now - *poll.last_discovery >= DevicePoll::DISCOVERY_WHEN_UNSEEN ||
      now < *poll.last_discovery)
    return true;
  return devices_on_screen(app, app.state<settings::SettingsState>().get());
}

void want_gpu_load(const Backend& be, fw::AppHandle& app, const models::AppSettings& settings) {
  if (be.want_gpu_load) be.want_gpu_load(gpu_load_on_screen(app, settings));
}

}  // namespace

void device_poll_cycle(fw::AppHandle& app, WakeReceiver& hotplug, std::stop_token stop) {
  const Backend& be = backend(app);
  DevicePoll* poll = app.try_state<DevicePoll>();
  if (poll == nullptr || discovery_due(app, *poll, be.now())) {
    guarded("device", [&] {
      be.refresh_device_cache();
      const models::AppSettings settings = app.state<settings::SettingsState>().get();
      want_gpu_load(be, app, settings);
      models::SystemSnapshot snapshot;
      snapshot.host = be.collect_host();
      snapshot.devices = be.devices_from_cache();
      snapshot.polledAt = macos::now_rfc3339();
      // Asked to stop mid-cycle: what the stopped tools left is not shown.
      if (!stop.stop_requested()) emit_snapshot(app, snapshot, settings);
    });
    // The time is recorded and the request cleared even when the guarded cycle failed, so a
    // failing discovery is retried no sooner than the next due time.
    if (poll != nullptr) {
      poll->last_discovery = be.now();
      poll->requested = false;
    }
  }

  switch (hotplug.wait_for(HOTPLUG_WAIT, stop)) {
    case WakeReceiver::Wait::Message:
      // The request makes the next cycle's discovery_due true. When window_opened set at_once
      // before sending, the cache is kept and the pause skipped, so that discovery starts
      // immediately.
      if (poll != nullptr) poll->requested = true;
      if (poll != nullptr && poll->at_once.exchange(false)) break;
      // A device came or went (or the power source changed): let it settle.
      be.invalidate_device_cache();
      be.sleep(AFTER_HOTPLUG_PAUSE);
      break;
    case WakeReceiver::Wait::Timeout: break;
    // A disconnected channel returns at once, and the pause keeps this loop from spinning.
    case WakeReceiver::Wait::Disconnected: be.sleep(DISCONNECTED_PAUSE); break;
    case WakeReceiver::Wait::Stopped: break;
  }
}

bool host_poll_cycle(fw::AppHandle& app, WakeReceiver& wake, std::stop_token stop) {
  // Settings are read once per cycle, so the collection and the wait after it use the same copy.
  const models::AppSettings settings = app.state<settings::SettingsState>().get();
  guarded("host", [&] {
    const Backend& be = backend(app);
    want_gpu_load(be, app, settings);
    const models::SystemSnapshot snapshot = be.collect_host_snapshot();
    if (!stop.stop_requested()) emit_snapshot(app, snapshot, settings);
  });
  const WakeReceiver::Wait waited = wake.wait_for(host_poll_wait(settings), stop);
  // Only a message or a timeout keeps the host loop running.
  return waited != WakeReceiver::Wait::Disconnected && waited != WakeReceiver::Wait::Stopped;
}

void window_opened(fw::AppHandle& app) {
  if (auto* wake = app.try_state<HostPollWake>()) (void)wake->sender.try_send();
  auto* poll = app.try_state<DevicePoll>();
  auto* state = app.try_state<settings::SettingsState>();
  if (poll == nullptr || state == nullptr || !devices_on_screen(app, state->get())) return;
  // at_once is set before the send so the device thread sees it when the message wakes it.
  poll->at_once.store(true);
  (void)poll->sender.try_send();
}

PollThreads::PollThreads(fw::AppHandle& app, WakeReceiver hotplug, WakeReceiver wake) {
  try {
    // The threads keep a reference to app, which must outlive them; their destructor and
    // stop_threads join them.
    device_ = std::jthread([&app, rx = std::move(hotplug)](std::stop_token stop) mutable {
      const macos::ToolRunStop tools(stop);
      while (!stop.stop_requested()) device_poll_cycle(app, rx, stop);
    });
    host_ = std::jthread([&app, rx = std::move(wake)](std::stop_token stop) mutable {
      const macos::ToolRunStop tools(stop);
      while (!stop.stop_requested() && host_poll_cycle(app, rx, stop)) {
      }
    });
  } catch (const std::system_error&) {
    // A jthread that cannot start a thread throws std::system_error, which here ends the program.
    fw::fatal("failed to spawn thread");
  }
}

void PollThreads::request_stop() {
  device_.request_stop();
  host_.request_stop();
}

void PollThreads::stop_threads() {
  // Both asked first, so their cycles under way end side by side.
  request_stop();
  if (device_.joinable()) device_.join();
  if (host_.joinable()) host_.join();
}

void WatcherThreads::stop_threads() {
  // All watchers are asked to stop before any join, as in PollThreads::stop_threads.
  for (auto& thread : watchers_.threads) thread.request_stop();
  for (auto& thread : watchers_.threads)
    if (thread.joinable()) thread.join();
}

void spawn_poll_loop(fw::AppHandle& app) {
  auto [hotplug_tx, hotplug_rx] = wake_channel();
  auto [wake_tx, wake_rx] = wake_channel();
  app.manage(std::make_shared<HostPollWake>(HostPollWake{wake_tx}));
  app.manage(std::make_shared<DevicePoll>(hotplug_tx));
  // Managed before the poll threads, so they stop first and the watchers
  // after them, while every wake channel still has its receiver.
  app.manage(std::make_shared<WatcherThreads>(
      backend(app).spawn_watchers(hotplug_tx, WakeSender::both(wake_tx, hotplug_tx))));
  app.manage(std::make_shared<PollThreads>(app, std::move(hotplug_rx), std::move(wake_rx)));
}

}  // namespace orvanite::tray
