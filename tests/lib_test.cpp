// Start-up in its order, window events and the exit event.
#include "lib.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "framework/autostart.h"
#include "models_json.h"
#include "settings.h"
#include "shell_double.h"
#include "telemetry.h"
#include "tray_delivery.h"
#include "tray_item.h"
#include "tray_popup.h"

using namespace orvanite;
using namespace orvanite::testing;
using namespace std::chrono_literals;
using models::AppSettings;

namespace {

// Poll threads started by setup park in their first collection until the
// test lets them go, so the log stays the main thread's.
struct Parking {
  std::mutex mutex;
  std::condition_variable cv;
  // Number of threads that have reached park so far; wait_for compares it against the count the
  // test expects.
  int parked = 0;
  // Once set it is never cleared, so a thread that parks after release returns at once instead of
  // blocking.
  bool released = false;

  // Counts itself and wakes wait_for before blocking, so the test sees each arrival; the predicate
  // makes the wait hold through spurious wakeups.
  void park() {
    std::unique_lock lock(mutex);
    ++parked;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  // Blocks the test until at least n threads have parked; RunsItsStepsInOrder waits for 2, one for
  // each parking hook StartUp installs.
  void wait_for(int n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return parked >= n; });
  }
  // The flag is set under the lock and the notify follows after unlocking, so woken threads can
  // take the mutex straight away.
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
};

// Builds a RecApp with main and popup windows, a backend whose slow hooks park, and a
// settings.json holding the given settings for setup to read back.
struct StartUp {
  Parking parking;
  RecApp app;
  // Members are built in declaration order, so app must come before fake, which is handed app.log.
  FakeBackend fake{app.log};

  explicit StartUp(const AppSettings& stored) {
    app.add_window("main");
    app.add_window("popup");
    fake.fans = {{0, "Left", 2000, 1200, 6200, std::nullopt, models::FanMode::Auto}};
    Backend be = fake.make();
    // Both hooks park instead of doing work, so the threads setup starts stop at their first
    // collection and add nothing to the log the test compares.
    be.refresh_device_cache = [this] { parking.park(); };
    be.collect_host_snapshot = [this]() -> models::SystemSnapshot {
      parking.park();
      return {};
    };
    // Managed before setup runs, because setup's steps call into the backend.
    app.manage(std::make_shared<Backend>(std::move(be)));
    // The stored settings go under a settings key next to an upper-case installId; test 112 checks
    // it comes back lower-cased.
    std::ofstream(app.app_data_dir() / "settings.json")
        << nlohmann::json{{"settings", json::to_stored(stored)}, {"installId", "6F9619FF-8B86-4011-B42D-00CF4FC964FF"}};
  }
  // The threads setup started stop and are joined while the fakes they call
  // are still there.
  ~StartUp() {
    // Release has to come before clearing the states: a thread still parked would never return,
    // and joining it would block.
    parking.release();
    app.states().clear();
  }
};

// Defaults with usage data turned off; every StartUp here builds its stored settings from this.
AppSettings quiet_settings() {
  AppSettings s = AppSettings::default_();
  s.usageDataEnabled = false;  // no analytics from a test
  return s;
}

TEST(Setup, RunsItsStepsInOrder) {
  AppSettings stored = quiet_settings();
  stored.launchAtLogin = true;
  stored.appearance = models::AppearanceMode::Dark;
  stored.pollIntervalMs = 5000;  // loaded as stored: ranges apply only on save
  StartUp s(stored);

  ASSERT_TRUE(lib::setup(s.app));
  // setup can return before its threads reach the hooks, so the test waits for both to park before
  // reading the log.
  s.parking.wait_for(2);

  EXPECT_EQ(s.app.log.lines(), (std::vector<std::string>{
                                   "activation accessory",
                                   "read_fans",
                                   R"(daemon {"cmd":"restoreAllAuto"})",
                                   "main set_theme dark",
                                   "collect_snapshot_without_tools",
                                   "create_tray",
                                   "refresh_tray_title devices=0",
                                   "spawn_watchers",
                                   "main hide",
                                   "popup set_background_color 0,0,0,0",
                                   "popup set_webview_background_color 0,0,0,0",
                                   "popup hide",
                               }));
  // Stored settings come back unchanged, pollIntervalMs 5000 included.
  EXPECT_EQ(s.app.state<settings::SettingsState>().get(), stored);
  EXPECT_EQ(s.app.state<telemetry::Telemetry>().install_id(), "6f9619ff-8b86-4011-b42d-00cf4fc964ff");
  // launchAtLogin true in the stored settings turns the login item on during setup.
  EXPECT_TRUE(*s.app.state<framework::LaunchAtLogin>().is_enabled());
  EXPECT_NE(s.app.try_state<tray::HeldTray>(), nullptr);
  EXPECT_NE(s.app.try_state<tray::TrayState>(), nullptr);
  EXPECT_NE(s.app.try_state<tray::HostPollWake>(), nullptr);
}

TEST(Setup, StopsAtAnItemThatCannotBeBuilt) {
  StartUp s(quiet_settings());
  s.app.tray_error = "no status bar";
  // With tray creation failing, setup returns the tray error and stops there: no watchers, no
  // window hiding, no poll wake state, and launch at login stays off.
  auto done = lib::setup(s.app);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no status bar");
  auto log = s.app.log.lines();
  EXPECT_EQ(log.back(), "create_tray");
  EXPECT_EQ(s.app.try_state<tray::HostPollWake>(), nullptr);  // no poll threads
  EXPECT_FALSE(*s.app.state<framework::LaunchAtLogin>().is_enabled());
}

TEST(Setup, ThePopupKeepsItsPageColourWhenItsWindowRefusesTransparency) {
  StartUp s(quiet_settings());
  s.app.window("popup").failing = {"set_background_color"};
  ASSERT_TRUE(lib::setup(s.app));
  auto log = s.app.log.lines();
  // Only the last two entries are compared; on success set_webview_background_color would sit
  // between these two, so its absence shows the failure skipped it and the popup was still hidden.
  std::vector<std::string> tail(log.end() - 2, log.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"popup set_background_color 0,0,0,0", "popup hide"}));
}

// gained false builds a lost-focus event, true a gained one.
framework::WindowEvent focus(bool gained) {
  framework::WindowEvent ev;
  ev.kind = framework::WindowEventKind::Focused;
  ev.focused = gained;
  return ev;
}

// Only windows and the backend are managed; settings and tray state are left out unless a test
// adds them.
class WindowEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.add_window("main");
    app.add_window("popup");
    app.manage(std::make_shared<Backend>(fake.make()));
  }
  void event(const std::string& label, framework::WindowEvent ev) { lib::on_window_event(app, label, ev); }

  RecApp app;
  FakeBackend fake{app.log};
};

// Close on either window is prevented and becomes a hide; take empties the log, so each label's
// entries are checked on their own.
TEST_F(WindowEventsTest, CloseOnlyHides) {
  for (const char* label : {"main", "popup"}) {
    framework::WindowEvent close;
    close.kind = framework::WindowEventKind::CloseRequested;
    lib::on_window_event(app, label, close);
    EXPECT_TRUE(close.close_prevented());
    EXPECT_EQ(app.log.take(), std::vector<std::string>{std::string(label) + " hide"});
  }
}

TEST_F(WindowEventsTest, OnlyThePopupLosingFocusHidesIt) {
  {
    // The deadline is a shared global, so it is emptied before the focus events so it carries
    // nothing in from elsewhere.
    std::lock_guard lock(tray::POPUP_SUPPRESS_BLUR_UNTIL.mutex);
    tray::POPUP_SUPPRESS_BLUR_UNTIL.until.reset();
  }
  framework::WindowEvent lost = focus(false);
  framework::WindowEvent gained = focus(true);
  event("main", lost);
  event("popup", gained);
  EXPECT_EQ(app.log.take(), std::vector<std::string>{});
  event("popup", lost);
  EXPECT_EQ(app.log.take(), std::vector<std::string>{"popup hide"});
}

TEST_F(WindowEventsTest, ThemeChangeRerendersOnlyWhenFollowingTheSystem) {
  framework::WindowEvent theme;
  theme.kind = framework::WindowEventKind::ThemeChanged;
  theme.theme = framework::Theme::Dark;
  event("main", theme);  // no settings yet: nothing
  EXPECT_EQ(app.log.take(), std::vector<std::string>{});

  app.manage(std::make_shared<settings::SettingsState>(AppSettings::default_()));
  auto state = std::make_shared<tray::TrayState>();
  // A non-empty key lets the test see whether a rerender cleared it.
  state->last_key = "CPU 7%|system|0";
  app.manage(state);

  AppSettings dark = AppSettings::default_();
  dark.appearance = models::AppearanceMode::Dark;
  app.state<settings::SettingsState>().set(app, dark).value();
  // With appearance fixed to Dark, a system theme change neither collects nor redraws and the key
  // survives.
  event("main", theme);
  EXPECT_EQ(app.log.take(), std::vector<std::string>{});
  EXPECT_EQ(state->last_key, "CPU 7%|system|0");

  // Default settings make the same event rerender: one snapshot, the tray title refreshed, and
  // last_key emptied.
  app.state<settings::SettingsState>().set(app, AppSettings::default_()).value();
  event("popup", theme);
  EXPECT_EQ(app.log.take(), (std::vector<std::string>{"collect_snapshot_without_tools", "refresh_tray_title devices=0"}));
  EXPECT_EQ(state->last_key, "");
}

TEST_F(WindowEventsTest, ExitRestoresAutomaticFansWhateverTheDaemonSays) {
  lib::on_run_event(app, framework::RunEvent::Exit);
  EXPECT_EQ(app.log.take(), std::vector<std::string>{R"(daemon {"cmd":"restoreAllAuto"})"});
  // The daemon now fails, yet exit still sends restoreAllAuto once and logs nothing more.
  fake.daemon = [](const auto&) -> Result<platform::macos::Response> { return err("not installed"); };
  lib::on_run_event(app, framework::RunEvent::Exit);
  EXPECT_EQ(app.log.take(), std::vector<std::string>{R"(daemon {"cmd":"restoreAllAuto"})"});
}

}  // namespace
