#include "lib.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app_config.h"
#include "commands.h"
#include "framework/application.h"
#include "framework/autostart.h"
#include "framework/fatal.h"
#include "framework/termination.h"
#include "platform/macos/fans.h"
#include "platform/macos/gpu_load.h"
#include "platform/macos/helper_client.h"
#include "platform/macos/macos.h"
#include "platform/macos/power_source_watch.h"
#include "platform/macos/usb_hotplug.h"
#include "settings.h"
#include "telemetry.h"
#include "tray_delivery.h"
#include "tray_item.h"
#include "tray_popup.h"

namespace orvanite::lib {

namespace fw = framework;
namespace macos = platform::macos;

namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;
constexpr fw::Rgba TRANSPARENT{0, 0, 0, 0};

}  // namespace

Backend real_backend() {
  Backend be;
  be.helper_gate = std::make_shared<HelperGate>(
      [](const macos::Request& request, const macos::helper_client::CallLimits& limits) {
        return macos::helper_client::call(request, limits);
      });
  // One collector for every thread that collects: each reading is taken
  // against the one before it, whichever thread took that.
  auto collector = std::make_shared<macos::Collector>();
  be.collect_snapshot_without_tools = [collector] { return collector->collect_snapshot_without_tools(); };
  be.collect_host_snapshot = [collector] { return collector->collect_host_snapshot(); };
  be.collect_host = [collector] { return collector->collect_host(); };
  be.refresh_device_cache = macos::refresh_device_cache;
  be.devices_from_cache = macos::devices_from_cache;
  be.invalidate_device_cache = macos::invalidate_device_cache;
  be.read_fans = [] { return macos::read_fans(); };
  be.want_gpu_load = [collector](bool wanted) { collector->gpu().set_gpu_load_wanted(wanted); };
  be.spawn_watchers = [](WakeSender hotplug, WakeSender power) {
    macos::Watchers watchers;
    watchers.threads.push_back(macos::spawn_usb_hotplug_watcher(std::move(hotplug)));
    watchers.threads.push_back(macos::spawn_power_source_watcher(std::move(power)));
    return watchers;
  };
  be.refresh_tray_title = tray::refresh_tray_title;
  be.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  be.now = [] { return std::chrono::steady_clock::now(); };
  return be;
}

Status setup(fw::AppHandle& app) {
  (void)app.set_activation_policy(fw::ActivationPolicy::Accessory);

  auto state = std::make_shared<settings::SettingsState>(settings::load_settings(app));
  const models::AppSettings settings = state->get();
  app.manage(std::move(state));

  // Managed before the analytics: at the end the sends stop first, so a
  // heartbeat waiting on one ends at once and the runtime's threads with it.
  auto runtime = std::make_shared<telemetry::Runtime>(telemetry::RUNTIME_THREADS);
  app.manage(runtime);
  auto telemetry = std::make_shared<telemetry::Telemetry>(settings::load_install_id(app));
  app.manage(telemetry);
  telemetry::spawn_heartbeat(app, telemetry, *runtime);

  if (settings.launchAtLogin) (void)app.state<fw::LaunchAtLogin>().enable();

  const Backend& be = backend(app);
  (void)commands::apply_fan_preferences(settings, be.read_fans(), commands::helper_call(app));
  tray::apply_window_appearance(app, settings);

  if (auto made = tray::setup_tray(app); !made) return made;
  tray::spawn_poll_loop(app);

  if (fw::Window* main = app.get_window(MAIN_WINDOW)) (void)main->hide();
  if (fw::Window* popup = app.get_window(POPUP_WINDOW)) {
    if (popup->set_background_color(TRANSPARENT)) (void)popup->set_webview_background_color(TRANSPARENT);
    (void)popup->hide();
  }
  return ok_status();
}

void on_window_event(fw::AppHandle& app, const std::string& label, fw::WindowEvent& event) {
  switch (event.kind) {
    case fw::WindowEventKind::CloseRequested:
      // Windows are only ever hidden, so each keeps its page.
      event.prevent_close();
      if (fw::Window* window = app.get_window(label)) (void)window->hide();
      break;
    case fw::WindowEventKind::Focused:
      if (!event.focused && label == POPUP_WINDOW) tray::on_popup_blur(app);
      break;
    case fw::WindowEventKind::ThemeChanged: {
      auto* state = app.try_state<settings::SettingsState>();
      if (!state) break;
      const models::AppSettings settings = state->get();
      if (settings.appearance != models::AppearanceMode::System) break;
      if (auto* tray_state = app.try_state<tray::TrayState>()) {
        // The key does not see the system theme, so force the next render.
        std::lock_guard lock(tray_state->last_key_mutex);
        tray_state->last_key.clear();
      }
      backend(app).refresh_tray_title(app, tray::current_snapshot(app), settings);
      break;
    }
  }
}

void on_run_event(fw::AppHandle& app, fw::RunEvent event) {
  if (event != fw::RunEvent::Exit) return;
  // Every exit, not only Quit: a restart after an update, the page's own.
  tray::begin_exit(app);
  if (const Backend* be = app.try_state<Backend>()) (void)be->helper_gate->restore_all_auto();
}

void on_termination_signal(fw::AppHandle& app, int) {
  // A second signal while the app is on its way out changes nothing: the
  // exit under way finishes as it began.
  if (tray::exit_begun(app)) return;
  tray::quit(app);
}

int run() {
  // Before any thread starts: a Ctrl-C or SIGTERM from now on is kept until
  // the app can act on it, and then ends it as Quit does.
  if (auto held = fw::TerminationSignals::hold(); !held)
    std::fprintf(stderr, "orvanite: ending signals will not restore the fans: %s\n", held.error().c_str());
  // A daemon that hangs up mid-answer must not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  fw::Builder builder;
  builder.plugin(fw::Plugin::Opener)
      .plugin(fw::Plugin::Store)
      .plugin(fw::Plugin::OsInfo)
      .plugin(fw::Plugin::Process)
      .plugin(fw::Plugin::Shell)
      .plugin(fw::Plugin::Updater)
      .plugin(fw::Plugin::LaunchAtLogin)
      .launch_at_login_args({"--hidden"})
      .setup(setup)
      .on_window_event(on_window_event)
      .commands(commands::command_router());

  auto config = fw::build_on_thread(CONTEXT_STACK_BYTES, build_app_config);
  if (!config) {
    std::fprintf(stderr, "orvanite: cannot build the application configuration: %s\n", config.error().c_str());
    std::exit(101);
  }

  auto app = builder.build(*config);
  if (!app) fw::fatal("error while building Orvanite: " + app.error());

  (*app)->handle().manage(std::make_shared<Backend>(real_backend()));
  // A logout, `kill` or Ctrl-C ends the program as Quit does, so no fan is
  // left at full power until the daemon's watchdog notices.
  if (auto handled = fw::TerminationSignals::start((*app)->handle(), on_termination_signal); handled)
    (*app)->handle().manage(std::move(*handled));
  else
    std::fprintf(stderr, "orvanite: ending signals will not restore the fans: %s\n", handled.error().c_str());
  return (*app)->run(on_run_event);
}

}  // namespace orvanite::lib
