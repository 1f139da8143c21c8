// Usage analytics: page views and a heartbeat, posted as events to the
// analytics server while reporting is on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "framework/app_handle.h"
#include "framework/invoke.h"
#include "models.h"

namespace orvanite::telemetry {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Where events go, and how this program's site is registered there.
// Placeholders until a real analytics server is registered: ".invalid" never resolves.
inline constexpr std::string_view ANALYTICS_HOST = "analytics.orvanite.invalid";
inline constexpr std::string_view ENDPOINT = "https://analytics.orvanite.invalid/api/send";
inline constexpr std::string_view SITE_HOSTNAME = "orvanite.quillanmoor.tools";
inline constexpr std::string_view WEBSITE_ID = "9a41c2e7-63d8-4f0b-b5e2-1d7f80c3a6b4";
// The User-Agent's platform part, the same whatever the machine really is.
inline constexpr std::string_view USER_AGENT_PLATFORM = "Macintosh; Intel Mac OS X 10_15_7";
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{5};
inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{60};

// One screen as the analytics server sees it: page path and page title.
struct TelemetryScreen {
  std::string_view path;
  std::string_view title;
  bool operator==(const TelemetryScreen&) const = default;
};

inline constexpr TelemetryScreen DEFAULT_SCREEN{"/mac", "This Mac"};
inline constexpr TelemetryScreen POPUP_SCREEN{"/popup", "Popup"};
inline constexpr TelemetryScreen SETTINGS_SCREEN{"/settings", "Settings"};

// The screen of a main-window tab key ("devices"); none for any other text.
std::optional<TelemetryScreen> main_tab_screen(std::string_view key);

// What the user looked at last.
struct Activity {
  TelemetryScreen main_screen = DEFAULT_SCREEN;
  TelemetryScreen current_screen = DEFAULT_SCREEN;
  std::optional<Clock::time_point> last_view;
};

class HttpClient;

// Shared through the managed state; always owned by a shared_ptr. Its sends
// run on a thread of the client's own.
class Telemetry : public std::enable_shared_from_this<Telemetry>, public framework::ThreadOwner {
 public:
  explicit Telemetry(std::string install_id);
  // The same client posting to another event interface, each send given up
  // after `timeout`.
  Telemetry(std::string install_id, std::string endpoint, std::chrono::milliseconds timeout = REQUEST_TIMEOUT);
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& install_id() const { return install_id_; }
  const std::string& version() const { return version_; }

  TelemetryScreen main_screen() const;
  // Whether the screen differs from the previous main screen.
  bool set_main_screen(TelemetryScreen screen);

  // Records the view (also while reporting is off); the page-view event
  // when reporting is on.
  std::optional<Json> view(TelemetryScreen screen, bool enabled, const std::string& language,
                           const std::string& screen_size);
  // The heartbeat event of one tick, named after what the user can see.
  std::optional<Json> heartbeat(bool enabled, bool visible, const std::string& language,
                                const std::string& screen_size, Clock::time_point now) const;
  Json event(TelemetryScreen screen, std::optional<std::string_view> name, const std::string& language,
             const std::string& screen_size) const;

  // Sends one event and waits for the answer or the time-out; every outcome
  // is dropped. Sends run side by side: one that waits on a silent server
  // holds up no other.
  void post(const Json& body) const;
  // Starts sending one event and returns at once.
  void post_async(const Json& body) const;
  // post_async, for a view: nobody waits for it.
  static void dispatch(const std::shared_ptr<Telemetry>& telemetry, const Json& body);

  // Sends under way are given up, and later ones dropped at once, so nobody
  // waits on a send any more; the client's thread ends.
  void stop_threads() override;

 private:
  std::string endpoint_;
  std::string install_id_;
  std::string version_;
  std::unique_ptr<HttpClient> client_;  // none when it could not be built
  mutable std::mutex activity_mutex_;
  Activity activity_;
};

// A small pool of threads with steady timers: where analytics tasks run. The
// program's lives in the managed state, managed before the Telemetry.
class Runtime : public framework::ThreadOwner {
 public:
  explicit Runtime(std::size_t threads);
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  // Stops the pool; tasks not yet started are dropped, running ones finish.
  void stop_threads() override;

 private:
  friend void spawn_heartbeat(framework::AppHandle&, std::shared_ptr<Telemetry>, Runtime&);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::size_t RUNTIME_THREADS = 2;

// "en-US" or "tr-TR" for the locale setting; the system locale counts only
// for "auto".
std::string language_tag(models::LocalePreference locale, const std::optional<std::string>& system_locale);

// (reporting on, language tag) from the current settings; none when the
// settings are not managed.
std::optional<std::pair<bool, std::string>> send_settings(framework::AppHandle& app);
// The primary monitor's size in logical points, "1512x982"; "0x0" without one.
std::string screen_size(framework::AppHandle& app);
// Whether the main window or the popup is on screen and not minimised.
bool any_window_visible(framework::AppHandle& app);

// Records the view and, when reporting is on, posts it in a detached task.
void report_view(framework::AppHandle& app, TelemetryScreen screen);

// Starts the heartbeat on the runtime: one event at once, then one every 60
// seconds, until the runtime stops.
void spawn_heartbeat(framework::AppHandle& app, std::shared_ptr<Telemetry> telemetry, Runtime& runtime);

// The main window switched to the tab `screen`: remember it, and report it
// when the calling window is on screen.
void track_screen(framework::AppHandle& app, const std::string& window_label, const std::string& screen);
// The command "track_screen" with its argument "screen"; answers null.
framework::CommandResult track_screen_command(framework::Invocation& call);

}  // namespace orvanite::telemetry
