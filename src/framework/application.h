// Building and running the desktop application: plugins, callbacks, commands.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "framework/config.h"
#include "framework/invoke.h"
#include "result.h"

namespace orvanite::framework {

// Facilities offered to the system and, where granted, to the page.
enum class Plugin {
  Opener,         // open web links
  Store,          // StoreCollection in managed state
  OsInfo,         // locale, platform, architecture
  Process,        // exit and restart
  Shell,          // open web links (the shell's own entry point)
  LaunchAtLogin,  // LaunchAtLogin in managed state
  Updater,        // check, download and install signed updates
};

// The event the page of a window receives when that window's theme changes;
// its payload is "dark" or "light".
inline constexpr const char* WINDOW_THEME_CHANGED_EVENT = "framework://theme-changed";
// The URL scheme and host the embedded assets are served under
// ("app://localhost/index.html").
inline constexpr const char* ASSET_SCHEME = "app";
inline constexpr const char* ASSET_HOST = "localhost";
// Download events of an update go to the event of this prefix followed by the
// id the page passed as "onEvent".
inline constexpr const char* UPDATER_DOWNLOAD_EVENT_PREFIX = "updater://download/";

using SetupFn = std::function<Status(AppHandle&)>;
using WindowEventFn = std::function<void(AppHandle&, const std::string& label, WindowEvent&)>;
using RunEventFn = std::function<void(AppHandle&, RunEvent)>;

class Application {
 public:
  virtual ~Application() = default;
  virtual AppHandle& handle() = 0;
  // Runs the setup callback, then the event loop. When the loop ends: the run
  // event Exit, then (after a restart request) the program starts again in
  // this process; otherwise the work the pages started ends, the managed
  // state stops its threads and goes, the windows, the menu-bar item and the
  // toolkit go, and the exit status is returned for main to return. Call once.
  virtual int run(RunEventFn on_run_event) = 0;
};

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  // The arguments the login item starts the program with.
  Builder& launch_at_login_args(std::vector<std::string> args);
  Builder& setup(SetupFn fn);
  Builder& on_window_event(WindowEventFn fn);
  Builder& commands(CommandRouter router);

  // Creates the toolkit application, the windows of the configuration and
  // their pages. Call once, on the thread that is to be the main thread.
  Result<std::unique_ptr<Application>> build(const AppConfig& config);

 private:
  std::vector<Plugin> plugins_;
  std::vector<std::string> launch_args_;
  SetupFn setup_;
  WindowEventFn window_event_;
  CommandRouter router_;
};

// Runs fn on a fresh thread with the given stack size and waits for it.
// A thread that cannot be started gives an error.
Result<AppConfig> build_on_thread(std::size_t stack_bytes, const std::function<Result<AppConfig>()>& fn);

}  // namespace orvanite::framework
