// The menu-bar item with its menu and clicks, and the two poll threads that
// collect, keep the daemon's heartbeat, re-render the title and push every
// snapshot to the windows.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "framework/app_handle.h"
#include "models.h"
#include "platform/macos/watcher_thread.h"
#include "result.h"
#include "wake_channel.h"

namespace orvanite::tray {

inline constexpr const char* TRAY_ID = "main";
inline constexpr const char* TRAY_TOOLTIP = "Orvanite";

// The menu's entries in order: ids and titles.
std::vector<framework::MenuEntry> tray_menu();

// Managed state: a sending end of the host poll thread's wake channel.
struct HostPollWake {
  WakeSender sender;
};

// Managed state: the snapshot the poll threads emitted last.
struct LatestSnapshot {
  std::mutex mutex;
  std::optional<models::SystemSnapshot> snapshot;
};

// Managed state: when the device poll thread discovers. While nothing the
// user can see shows devices, it discovers only after a hot-plug or
// power-source signal, when a window that shows devices opens, and at most
// DISCOVERY_WHEN_UNSEEN apart; otherwise on every cycle.
struct DevicePoll {
  static constexpr std::chrono::seconds DISCOVERY_WHEN_UNSEEN{30};

  explicit DevicePoll(WakeSender wake) : sender(std::move(wake)) {}

  WakeSender sender;                 // the device poll thread's channel
  std::atomic<bool> at_once{false};  // set before a send: discover without the hot-plug pause

  // The device poll thread's own.
  std::optional<std::chrono::steady_clock::time_point> last_discovery;
  bool requested = false;
};

// A window opened: the host poll thread polls at once, so the window's first
// figures are fresh, and the device poll thread discovers at once when the
// window shows devices.
void window_opened(framework::AppHandle& app);

// What the main thread shows, without waiting for a discovery or a tool: the
// latest emitted snapshot with the cached devices; before the first poll, the
// readings that run no tool.
models::SystemSnapshot current_snapshot(framework::AppHandle& app);

// Creates the item, manages HeldTray, a zeroed TrayState and an empty
// LatestSnapshot, and renders the first title. An error when the item cannot
// be built.
Status setup_tray(framework::AppHandle& app);

void on_menu_event(framework::AppHandle& app, const std::string& id);

// The start of every exit, before its restore: the item leaves the menu bar,
// the poll threads are asked to stop (a tool they wait on is killed), and the
// way to the daemon closes once the requests under way are answered, so the
// exit's "restoreAllAuto" is the last request and nothing raises a fan after
// it. Safe to call again.
void begin_exit(framework::AppHandle& app);
// Whether begin_exit has run: the program is on its way out.
bool exit_begun(framework::AppHandle& app);
// The menu's Quit: the exit begins, every fan goes back to automatic, then the
// program ends with status 0 (the exit event follows).
void quit(framework::AppHandle& app);
void on_tray_event(framework::AppHandle& app, const framework::TrayClickEvent& event);

// Flips the login item against its current system state and stores the
// new state in the settings.
void toggle_launch_at_login(framework::AppHandle& app);

// Managed state: the device and host poll threads. They start their first
// cycle at once and run until the application ends, which stops them: a wait
// ends at the stop, and so does a tool run; the rest of a cycle under way
// goes on, without showing what it read.
class PollThreads : public framework::ThreadOwner {
 public:
  PollThreads(framework::AppHandle& app, WakeReceiver hotplug, WakeReceiver wake);
  ~PollThreads() override { stop_threads(); }
  // Asks both to stop and returns at once.
  void request_stop();
  void stop_threads() override;

 private:
  std::jthread device_;
  std::jthread host_;
};

// Managed state: the USB hot-plug and power-source watchers, stopped and
// joined with the app's other threads.
class WatcherThreads : public framework::ThreadOwner {
 public:
  explicit WatcherThreads(platform::macos::Watchers watchers) : watchers_(std::move(watchers)) {}
  ~WatcherThreads() override { stop_threads(); }
  void stop_threads() override;

 private:
  platform::macos::Watchers watchers_;
};

// Manages HostPollWake and DevicePoll, starts the watchers (the power-source
// watcher wakes both poll threads) and manages them as WatcherThreads, then
// manages the PollThreads.
void spawn_poll_loop(framework::AppHandle& app);

// Cached devices in, kept as the latest snapshot, heartbeat, full-power fans
// re-asserted, title re-rendered, then "orvanite://snapshot".
void emit_snapshot(framework::AppHandle& app, const models::SystemSnapshot& snapshot,
                   const models::AppSettings& settings);

// How long the host poll thread waits between cycles.
std::chrono::milliseconds host_poll_wait(const models::AppSettings& settings);

// One cycle of each poll thread, wait included; the wait ends early once
// `stop` is requested. The host cycle gives false once its channel is
// disconnected or its stop requested. A cycle that fails is reported on
// standard error and skipped; the thread goes on. Without a managed
// DevicePoll, the device cycle discovers every time.
void device_poll_cycle(framework::AppHandle& app, WakeReceiver& hotplug, std::stop_token stop = {});
bool host_poll_cycle(framework::AppHandle& app, WakeReceiver& wake, std::stop_token stop = {});

}  // namespace orvanite::tray
