// The menu-bar item, its menu and clicks, the poll cycles with the snapshot
// emission, and the popup's placement and hiding.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "commands.h"
#include "lib.h"
#include "models_json.h"
#include "telemetry.h"
#include "platform/macos/gpu_load.h"
#include "platform/macos/macos.h"
#include "settings.h"
#include "shell_double.h"
#include "sim_env.h"
#include "tool_standin.h"
#include "tray_delivery.h"
#include "tray_item.h"
#include "tray_popup.h"

using namespace orvanite;
using namespace orvanite::testing;
using namespace std::chrono_literals;
using fw::Json;
using models::AppSettings;
using models::TrayMetric;

namespace {

class TrayShellTest : public ::testing::Test {
 protected:
  // Both windows must exist before the tray code runs, because it looks them up by the labels main
  // and popup. The Backend and the SettingsState are registered as app state, which the tray
  // functions fetch for themselves instead of taking them as arguments.
  void SetUp() override {
    app.add_window("main");
    app.add_window("popup");
    app.manage(std::make_shared<Backend>(fake.make()));
    app.manage(std::make_shared<settings::SettingsState>(AppSettings::default_()));
  }
  // Settings go through SettingsState::set with the app, just as the commands do, and value()
  // unwraps the result, so a test never carries on after a set that failed.
  void use_settings(const AppSettings& s) { app.state<settings::SettingsState>().set(app, s).value(); }

  RecApp app;
  // FakeBackend keeps a reference to app.log, so it must be declared after app; swapping the two
  // members would hand it a log that is not yet built. Its calls and the app's calls land in one
  // ordered list.
  FakeBackend fake{app.log};
};

models::FanInfo fan(uint32_t id, models::FanMode mode, std::optional<uint32_t> target, uint32_t max) {
  // The two fixed numbers are the same for every fan, so only the id, mode, target and max differ
  // from case to case.
  return {id, "Fan " + std::to_string(id), 2000, 1200, max, target, mode};
}

models::AppleDevice device(const std::string& id) {
  // The id doubles as the name. The tests only count devices, through the title's devices= figure,
  // or compare whole lists.
  models::AppleDevice d;
  d.id = id;
  d.name = id;
  return d;
}

// A channel whose only sender the test can drop.
std::pair<std::optional<WakeSender>, WakeReceiver> split(std::pair<WakeSender, WakeReceiver> channel) {
  // The pair is moved onto the heap so that its own sender can be destroyed by held.reset(). The
  // copy in tx is then the only sender, and resetting tx disconnects the channel from the
  // receiver's side.
  auto held = std::make_unique<std::pair<WakeSender, WakeReceiver>>(std::move(channel));
  std::optional<WakeSender> tx(held->first);
  WakeReceiver rx = std::move(held->second);
  // Without this reset the original sender would outlive tx, and the receiver could never see a
  // disconnection.
  held.reset();
  return {std::move(tx), std::move(rx)};
}

// ---------------------------------------------------------------------------
// Snapshot emission and the poll cycles

TEST_F(TrayShellTest, EmitSnapshotRunsItsStepsInOrder) {
  models::SystemSnapshot snap;
  snap.host.hostname = "mac";
  // Going by the expected log, fan 0 with target 5900 is left alone, fan 1 at 5899 is raised to
  // its max of 6200, fan 2 on auto is set to its max of 5000, and fan 3 preferred on Auto gets no
  // request.
  snap.host.fans = {
      fan(0, models::FanMode::Manual, 5900, 6200),  // full power and already there
      fan(1, models::FanMode::Manual, 5899, 6200),  // full power, 1 rpm short
      fan(2, models::FanMode::Auto, std::nullopt, 5000),  // full power, back on auto
      fan(3, models::FanMode::Auto, std::nullopt, 5000),  // automatic by choice
  };
  // The stale device must not survive: the emitted snapshot takes its devices from the cache,
  // which gives the devices=2 in the title step.
  snap.devices = {device("stale")};
  snap.polledAt = "2026-12-16T13:00:00.000000+00:00";
  fake.cached_devices = {device("bt:a"), device("usb:b")};
  AppSettings settings = AppSettings::default_();
  settings.fanModes = {{0, models::FanControlPref::FullPower},
                       {1, models::FanControlPref::FullPower},
                       {2, models::FanControlPref::FullPower},
                       {3, models::FanControlPref::Auto}};

  // Both passes expect the same log, so a daemon that errors on every request neither stops the
  // later steps nor reorders them. The heartbeat and both setTarget requests are still logged.
  for (bool daemon_up : {true, false}) {
    SCOPED_TRACE(daemon_up ? "daemon up" : "daemon down");
    // From here on the replacement stays in place for the rest of the test.
    if (!daemon_up) fake.daemon = [](const auto&) -> Result<platform::macos::Response> { return err("gone"); };
    // take() empties the log, so each pass compares only its own lines.
    app.log.take();
    tray::emit_snapshot(app, snap, settings);
    EXPECT_EQ(app.log.take(), (std::vector<std::string>{
                                  "devices_from_cache",
                                  R"(daemon {"cmd":"heartbeat"})",
                                  R"(daemon {"cmd":"setTarget","id":1,"rpm":6200})",
                                  R"(daemon {"cmd":"setTarget","id":2,"rpm":5000})",
                                  "refresh_tray_title devices=2",
                                  "emit orvanite://snapshot",
                              }));
    models::SystemSnapshot expected = snap;
    expected.devices = fake.cached_devices;
    // The event payload must equal the snapshot with the cached devices swapped in, once parsed
    // from the text the commands module produces.
    EXPECT_EQ(app.events().back().second, commands::snapshot_text(expected).parsed());
    // The record's own text reaches the windows: keys in declaration order.
    EXPECT_EQ(app.texts.back().second, json::to_compact(expected));
  }
}

TEST_F(TrayShellTest, DevicePollCycleWaitsForHotPlugSignals) {
  fake.cached_devices = {device("bt:a")};
  // The steps every emitting device cycle logs. The cache refresh comes first, so the later
  // devices_from_cache reads see the new discovery.
  const std::vector<std::string> emit_steps = {
      "refresh_device_cache", "collect_host", "devices_from_cache", "devices_from_cache",
      R"(daemon {"cmd":"heartbeat"})", "refresh_tray_title devices=1", "emit orvanite://snapshot"};

  auto [tx, rx] = split(wake_channel());
  // A signal queued before the cycle ends its wait at once, the same way a hot-plug does.
  ASSERT_TRUE(tx->try_send());
  tray::device_poll_cycle(app, rx);
  auto expected = emit_steps;
  // After a hot-plug signal the cycle also invalidates the cache and pauses for 500 ms.
  expected.insert(expected.end(), {"invalidate_device_cache", "sleep 500ms"});
  EXPECT_EQ(app.log.take(), expected);

  // The cycle stamps polledAt itself. The pattern requires a +00:00 offset, and fractional seconds
  // are optional.
  const auto polled_at = app.events().back().second["polledAt"].get<std::string>();
  EXPECT_TRUE(std::regex_match(polled_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)"))) << polled_at;

  // With the only sender gone, the wait ends by disconnection. The cycle then runs the same steps
  // with a 1000 ms sleep and no invalidation.
  tx.reset();
  tray::device_poll_cycle(app, rx);
  expected = emit_steps;
  expected.push_back("sleep 1000ms");
  EXPECT_EQ(app.log.take(), expected);
}

// One device cycle whose wait ends at once: with a hot-plug signal, or on a
// channel without senders. Its log.
static std::vector<std::string> device_cycle(RecApp& app, bool hotplug) {
  // Each call uses a fresh channel. Any signal is queued before the sender is dropped, so the
  // receiver finds that signal first and the disconnection after it.
  auto [tx, rx] = wake_channel();
  if (hotplug) {
    EXPECT_TRUE(tx.try_send());
  }
  {
    // Moving tx into a block-local variable destroys it at the closing brace, which leaves rx
    // without a sender.
    auto gone = std::move(tx);
  }
  tray::device_poll_cycle(app, rx);
  return app.log.take();
}

static bool discovered(const std::vector<std::string>& log) {
  // A cycle counts as a discovery only if it refreshed the device cache.
  return std::find(log.begin(), log.end(), "refresh_device_cache") != log.end();
}

TEST_F(TrayShellTest, DiscoveryFollowsWhatTheUserCanSee) {
  auto [unused_tx, unused_rx] = wake_channel();
  // Registering DevicePoll turns on the rule under test, where discovery depends on what is
  // visible. Without it, the first device test discovers on every cycle.
  app.manage(std::make_shared<tray::DevicePoll>(unused_tx));
  // An arbitrary point one hour past the clock's zero. The at lambda moves the fake clock to this
  // point plus an offset.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  auto at = [&](std::chrono::seconds s) { fake.clock = t0 + s; };
  AppSettings settings = AppSettings::default_();
  app.log.take();

  at(0s);
  // With nothing visible the timeline runs as follows. At 0 s the first cycle discovers. At 29 s
  // only the 1000 ms sleep is logged, with no discovery and no emit. At 30 s it discovers again.
  EXPECT_TRUE(discovered(device_cycle(app, false))) << "the first cycle";
  at(29s);
  EXPECT_EQ(device_cycle(app, false), std::vector<std::string>{"sleep 1000ms"}) << "nothing shows devices";
  at(30s);
  EXPECT_TRUE(discovered(device_cycle(app, false))) << "30 s after the last";
  at(31s);
  // A hot-plug at 31 s only invalidates the cache and pauses. At 32 s, two seconds after the last
  // discovery, the cycle discovers because of that signal.
  EXPECT_EQ(device_cycle(app, true), (std::vector<std::string>{"invalidate_device_cache", "sleep 500ms"}));
  at(32s);
  EXPECT_TRUE(discovered(device_cycle(app, false))) << "after a hot-plug or power-source signal";

  // Each case runs two cycles one second apart. Where something shows devices, both cycles
  // discover, so the 30 s gap no longer applies. Where nothing does, neither cycle discovers.
  struct Case {
    const char* what;
    bool main, popup;
    std::function<void(AppSettings&)> change;
    bool discovers;
  } cases[] = {
      {"the main window", true, false, [](AppSettings&) {}, true},
      {"the popup with its device widget", false, true, [](AppSettings&) {}, true},
      {"the popup without it", false, true,
       [](AppSettings& s) { s.popup.widgets = {TrayMetric::CpuTemp}; }, false},
      {"the title showing a device's charge", false, false,
       [](AppSettings& s) { s.tray.metrics.push_back(TrayMetric::DeviceCharge); }, true},
      {"the device's charge in a title not shown", false, false,
       [](AppSettings& s) {
         s.tray.metrics.push_back(TrayMetric::DeviceCharge);
         // A hidden title counts for nothing even when it lists the device charge.
         s.tray.showIcon = false;
       },
       false},
  };
  // Counting starts one second past the last at() call above, and the count rises on every cycle,
  // so the fake clock never moves backwards.
  int second = 33;
  for (const auto& c : cases) {
    AppSettings s = settings;
    c.change(s);
    use_settings(s);
    app.window("main").visible = c.main;
    app.window("popup").visible = c.popup;
    app.log.take();
    for (int i = 0; i < 2; ++i) {
      at(std::chrono::seconds(second++));
      EXPECT_EQ(discovered(device_cycle(app, false)), c.discovers) << c.what << ", cycle " << i;
    }
  }
}

TEST_F(TrayShellTest, AnOpenedWindowWakesThePollThreads) {
  auto [host_tx, host_rx] = wake_channel();
  auto [device_tx, device_rx] = wake_channel();
  // HostPollWake holds a copy of the host sender, and DevicePoll holds the device sender.
  // window_opened reaches both channels through this state.
  app.manage(std::make_shared<tray::HostPollWake>(tray::HostPollWake{host_tx}));
  app.manage(std::make_shared<tray::DevicePoll>(device_tx));
  AppSettings settings = AppSettings::default_();
  settings.popup.widgets = {TrayMetric::CpuTemp};
  use_settings(settings);

  // A popup without the device widget: a fresh host poll, no discovery.
  app.window("popup").visible = true;
  // Opening a window always wakes the host poll. The device poll is woken only when the visible
  // views show devices, and this popup lists only CpuTemp.
  tray::window_opened(app);
  EXPECT_TRUE(host_rx.try_receive());
  EXPECT_FALSE(device_rx.try_receive());

  // The main window: both, and the discovery skips the hot-plug pause.
  app.window("main").visible = true;
  tray::window_opened(app);
  EXPECT_TRUE(host_rx.try_receive());
  app.log.take();
  // The pending wake from window_opened makes this cycle discover. Its log ends at the emit, with
  // no invalidation and no sleep, unlike a hot-plug signal.
  tray::device_poll_cycle(app, device_rx);
  auto log = app.log.take();
  EXPECT_TRUE(discovered(log));
  EXPECT_EQ(log.back(), "emit orvanite://snapshot") << "no invalidation, no pause";
}

TEST(PollCycles, TheGpuLoadIsProbedOnlyWhenSomeoneCanSeeIt) {
  RecApp app;
  app.add_window("main");
  app.add_window("popup");
  FakeBackend fake(app.log);
  Backend be = fake.make();
  std::vector<bool> wanted;
  // The backend is told once per host cycle whether the GPU load is wanted, so the vector holds
  // one entry per cycle in order.
  be.want_gpu_load = [&](bool w) { wanted.push_back(w); };
  app.manage(std::make_shared<Backend>(std::move(be)));
  AppSettings settings = AppSettings::default_();
  app.manage(std::make_shared<settings::SettingsState>(settings));
  auto [tx, rx] = wake_channel();

  auto cycle = [&] {
    // An ASSERT in a lambda returns only from the lambda, so a failed send skips that cycle and
    // the test goes on.
    ASSERT_TRUE(tx.try_send());
    EXPECT_TRUE(tray::host_poll_cycle(app, rx));
  };
  cycle();  // nothing shown
  app.window("popup").visible = true;
  cycle();  // the popup without its GPU widget
  app.window("main").visible = true;
  cycle();
  app.window("main").visible = false;
  app.window("popup").visible = false;
  settings.tray.metrics = {TrayMetric::GpuLoad};
  app.state<settings::SettingsState>().set(app, settings).value();
  cycle();
  // The four cycles give: nothing shown, false. The popup, whose default widgets lack the GPU,
  // false. The main window, true. Both windows hidden but GpuLoad in the title, true.
  EXPECT_EQ(wanted, (std::vector<bool>{false, false, true, true}));
}

TEST_F(TrayShellTest, HostPollCycleRunsUntilItsChannelIsDisconnected) {
  AppSettings settings = AppSettings::default_();
  // With FullPower preferred and the fan on auto, the cycle must ask for the fan's max of 6000.
  settings.fanModes = {{0, models::FanControlPref::FullPower}};
  use_settings(settings);
  fake.snapshot.host.fans = {fan(0, models::FanMode::Auto, std::nullopt, 6000)};
  app.log.take();

  auto [tx, rx] = split(wake_channel());

  ASSERT_TRUE(tx->try_send());
  // The cycle returns true while its channel still has a sender, telling the thread to go on.
  EXPECT_TRUE(tray::host_poll_cycle(app, rx));
  // The settings the cycle read are the ones the reclaim used.
  EXPECT_EQ(app.log.take(),
            (std::vector<std::string>{"collect_host_snapshot", "devices_from_cache", R"(daemon {"cmd":"heartbeat"})",
                                      R"(daemon {"cmd":"setTarget","id":0,"rpm":6000})",
                                      "refresh_tray_title devices=0", "emit orvanite://snapshot"}));
  tx.reset();
  // Once the only sender is gone, the cycle returns false, which ends the host thread's loop.
  EXPECT_FALSE(tray::host_poll_cycle(app, rx));
}

TEST_F(TrayShellTest, TheMainThreadShowsTheLatestSnapshotWithTheCachedDevices) {
  fake.snapshot.host.hostname = "unpolled";
  // Both calls collect a snapshot without tools, first because no LatestSnapshot state exists and
  // then because nothing has been emitted into it.
  EXPECT_EQ(tray::current_snapshot(app).host.hostname, "unpolled");  // no poll kept yet
  app.manage(std::make_shared<tray::LatestSnapshot>());
  EXPECT_EQ(tray::current_snapshot(app).host.hostname, "unpolled");  // none emitted yet
  EXPECT_EQ(app.log.take(), (std::vector<std::string>{"collect_snapshot_without_tools", "collect_snapshot_without_tools"}));

  models::SystemSnapshot polled;
  polled.host.hostname = "polled";
  polled.polledAt = "2026-12-16T13:00:00+00:00";
  fake.cached_devices = {device("bt:a")};
  tray::emit_snapshot(app, polled, AppSettings::default_());
  // The cache changes after the emit. The shown snapshot must use the cache as it stands now, not
  // the devices it held at emit time.
  fake.cached_devices = {device("bt:a"), device("usb:b")};  // a discovery ended since
  app.log.take();

  auto shown = tray::current_snapshot(app);
  EXPECT_EQ(app.log.take(), std::vector<std::string>{"devices_from_cache"});  // nothing collected
  models::SystemSnapshot expected = polled;
  expected.devices = fake.cached_devices;
  EXPECT_EQ(shown, expected);
}

TEST(PollCycles, AFailedCycleIsReportedAndSkipped) {
  RecApp app;
  FakeBackend fake(app.log);
  Backend be = fake.make();
  int calls = 0;
  // Only the first call throws, so the second host cycle below can succeed with an empty snapshot.
  be.collect_host_snapshot = [&]() -> models::SystemSnapshot {
    if (++calls == 1) throw std::runtime_error("[json.exception.type_error.316] invalid UTF-8 byte");
    return {};
  };
  be.refresh_device_cache = [] { throw std::runtime_error("discovery broke"); };
  app.manage(std::make_shared<Backend>(std::move(be)));
  app.manage(std::make_shared<settings::SettingsState>(AppSettings::default_()));
  auto [tx, rx] = wake_channel();
  auto [hot_tx, hot_rx] = wake_channel();

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tx.try_send());
  EXPECT_TRUE(tray::host_poll_cycle(app, rx));  // the thread goes on
  ASSERT_TRUE(hot_tx.try_send());
  tray::device_poll_cycle(app, hot_rx);  // and still waits for hot-plug signals
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("orvanite: host poll cycle failed: [json.exception.type_error.316] invalid UTF-8 byte"),
            std::string::npos) << said;
  EXPECT_NE(said.find("orvanite: device poll cycle failed: discovery broke"), std::string::npos) << said;
  // The failed host cycle left no heartbeat and no emit. The device cycle's failed discovery still
  // logged the hot-plug steps.
  EXPECT_EQ(app.log.take(), (std::vector<std::string>{"invalidate_device_cache", "sleep 500ms"}));

  ASSERT_TRUE(tx.try_send());
  // The thread keeps working: the next host cycle beats the daemon and emits as usual.
  EXPECT_TRUE(tray::host_poll_cycle(app, rx));
  auto log = app.log.take();
  EXPECT_NE(std::find(log.begin(), log.end(), R"(daemon {"cmd":"heartbeat"})"), log.end());
  EXPECT_EQ(log.back(), "emit orvanite://snapshot");
}

TEST(HostPollWait, IntervalIsKeptWithinItsRange) {
  // Each pair is an interval and the expected wait. Intervals are held between 700 and 1000: 250
  // becomes 700, 5000 becomes 1000, and 850 is kept as it is.
  const std::pair<uint64_t, int64_t> cases[] = {{250, 700}, {700, 700}, {850, 850}, {1000, 1000}, {5000, 1000}};
  for (auto [interval, waited] : cases) {
    AppSettings s = AppSettings::default_();
    s.pollIntervalMs = interval;
    EXPECT_EQ(tray::host_poll_wait(s).count(), waited) << interval;
  }
}

// ---------------------------------------------------------------------------
// The item and its menu

TEST_F(TrayShellTest, SetupTrayBuildsTheItemAndItsFirstLook) {
  // Only the icon's presence matters here, not its pixels. The buffer is 32×32 with four bytes per
  // pixel.
  fw::RgbaImage icon{std::vector<uint8_t>(32 * 32 * 4, 0), 32, 32};
  app.icon = icon;
  fake.snapshot.host.cpuLoad.percent = 7;
  fake.snapshot.host.battery.chargePercent = 57;

  struct Case {
    const char* what;
    std::function<void(models::TraySettings&)> tray;
    std::string title;
    bool with_icon;
  };
  const Case cases[] = {
      {"text metrics in the system font", [](auto& t) { t.metrics = {TrayMetric::CpuLoad}; }, "CPU 7%", true},
      {"text without the app icon",
       [](auto& t) {
         t.metrics = {TrayMetric::CpuLoad};
         t.showAppIcon = false;
       },
       "CPU 7%", false},
      {"a battery glyph", [](auto& t) { t.metrics = {TrayMetric::MacCharge}; }, "", false},
      {"a fixed font size draws", [](auto& t) {
         t.metrics = {TrayMetric::CpuLoad};
         t.fontSizePt = 13;
       }, "", false},
      {"metrics hidden, icon kept", [](auto& t) {
         t.metrics = {TrayMetric::CpuLoad};
         t.showIcon = false;
       }, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets a fresh app, so the HeldTray and TrayState from an earlier setup cannot leak
    // into the next one. The fresh app has no windows.
    RecApp fresh;
    FakeBackend fb(fresh.log);
    // The fake snapshot is copied, which carries over the 7% CPU load and 57% charge the titles
    // are built from.
    fb.snapshot = fake.snapshot;
    fresh.icon = icon;
    fresh.manage(std::make_shared<Backend>(fb.make()));
    AppSettings s = AppSettings::default_();
    c.tray(s.tray);
    fresh.manage(std::make_shared<settings::SettingsState>(s));

    ASSERT_TRUE(tray::setup_tray(fresh));
    const auto& config = *fresh.tray_config;
    EXPECT_EQ(config.id, "main");
    EXPECT_EQ(config.tooltip, "Orvanite");
    EXPECT_FALSE(config.menu_on_left_click);
    EXPECT_EQ(config.title, c.title);
    EXPECT_EQ(config.icon.has_value(), c.with_icon);
    EXPECT_EQ(config.icon_as_template, c.with_icon);
    // The snapshot is collected before the item is made, and the title is refreshed only after the
    // item exists.
    EXPECT_EQ(fresh.log.lines(),
              (std::vector<std::string>{"collect_snapshot_without_tools", "create_tray", "refresh_tray_title devices=0"}));
    ASSERT_NE(fresh.try_state<tray::HeldTray>(), nullptr);
    ASSERT_NE(fresh.try_state<tray::TrayState>(), nullptr);
    EXPECT_EQ(fresh.state<tray::TrayState>().last_key, "");
  }
}

TEST_F(TrayShellTest, SetupTrayReturnsTheItemError) {
  app.tray_error = "no status bar";
  // On failure the item's own message is returned. No HeldTray is stored, and the title is never
  // refreshed.
  auto made = tray::setup_tray(app);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "no status bar");
  EXPECT_EQ(app.try_state<tray::HeldTray>(), nullptr);
  EXPECT_EQ(app.log.lines(), (std::vector<std::string>{"collect_snapshot_without_tools", "create_tray"}));
}

TEST(TrayMenu, EntriesInOrder) {
  std::vector<std::string> shown;
  for (const auto& e : tray::tray_menu()) {
    EXPECT_TRUE(e.enabled);
    // Separators are shown as ---, and the other entries as id=text. Every entry must be enabled.
    shown.push_back(e.separator ? "---" : e.id + "=" + e.text);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"show=Orvanite", "settings=Settings\u2026", "---",
                                             "launch_at_login=Launch at Login",
                                             "check_updates=Check for Updates\u2026", "---",
                                             "quit=Quit Orvanite"}));
}

TEST_F(TrayShellTest, MenuItemsDoWhatTheySay) {
  const std::vector<std::string> show = {"main show", "main unminimize", "main focus"};
  struct Case {
    const char* id;
    std::vector<std::string> log;
  };
  // Both show and settings only bring the main window forward. check_updates does the same and
  // then emits the open-settings event. quit asks the daemon to restore automatic fan control
  // before exiting with code 0. An unknown id does nothing.
  const Case cases[] = {
      {"show", show},
      {"settings", show},
      {"check_updates", {"main show", "main unminimize", "main focus", "emit orvanite://open-settings"}},
      {"quit", {R"(daemon {"cmd":"restoreAllAuto"})", "exit 0"}},
      {"something else", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    app.log.take();
    tray::on_menu_event(app, c.id);
    EXPECT_EQ(app.log.take(), c.log);
  }
  // The last event comes from check_updates, since quit emits none. Its payload is the string
  // updates.
  EXPECT_EQ(app.events().back().second, Json("updates"));

  // Quit still exits when the daemon is not there.
  fake.daemon = [](const auto&) -> Result<platform::macos::Response> { return err("not installed"); };
  tray::on_menu_event(app, "quit");
  EXPECT_EQ(app.log.take().back(), "exit 0");
}

TEST_F(TrayShellTest, LaunchAtLoginFlipsTheSystemStateAndStoresIt) {
  auto& login = app.state<fw::LaunchAtLogin>();
  // The stored setting disagrees with the system: the system state counts.
  AppSettings s = AppSettings::default_();
  s.launchAtLogin = true;
  use_settings(s);
  // The stored setting says true, but the system says off. The toggle goes by the system, so the
  // first click enables it.
  ASSERT_FALSE(*login.is_enabled());

  tray::on_menu_event(app, "launch_at_login");
  EXPECT_TRUE(*login.is_enabled());
  EXPECT_TRUE(app.state<settings::SettingsState>().get().launchAtLogin);

  tray::on_menu_event(app, "launch_at_login");
  EXPECT_FALSE(*login.is_enabled());
  EXPECT_FALSE(app.state<settings::SettingsState>().get().launchAtLogin);
  // Each change reaches the pages, whose copies would otherwise undo it.
  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [name, payload] : events) EXPECT_EQ(name, commands::SETTINGS_EVENT);
  EXPECT_EQ(events[0].second["launchAtLogin"], Json(true));
  EXPECT_EQ(events[1].second, commands::settings_text(app.state<settings::SettingsState>().get()).parsed());

  // The file holds what memory holds.
  auto stored = settings::load_settings(app);
  // After the second toggle, the file on disk holds false, just as memory does.
  EXPECT_FALSE(stored.launchAtLogin);
}

// ---------------------------------------------------------------------------
// The popup

fw::Monitor retina() { return {"Built-in", {0, 0}, {3024, 1964}, 2}; }

TEST(PlacePopup, UnderTheItemOnTheMonitor) {
  struct Case {
    const char* what;
    fw::TrayRect item;
    fw::PhysicalPosition click;
    std::optional<fw::Monitor> monitor;
    std::optional<fw::PhysicalSize> popup;
    double x, y, scale;
  };
  // Case one: the item centre is 1000 + 60/2 = 1030, and a 640-wide popup starts at 1030 − 320 =
  // 710. Its top is the item's bottom, 48, plus an 8 gap at scale 2, giving 56. The no-monitor
  // case uses a default 320 width and a gap of 4 at scale 1: 500 − 160 = 340 and 24 + 4 = 28.
  const Case cases[] = {
      {"centred below the item", {{1000, 0}, {60, 48}}, {1030, 20}, retina(), fw::PhysicalSize{640, 960}, 710, 56, 2},
      {"a frame far below the bar is re-anchored at the click", {{1000, 500}, {60, 48}}, {1030, 520}, retina(),
       fw::PhysicalSize{640, 960}, 710, 8, 2},
      {"too tall either way: the monitor's top", {{1000, 0}, {60, 48}}, {1030, 20}, retina(),
       fw::PhysicalSize{640, 1950}, 710, 0, 2},
      {"wider than the monitor: its left edge", {{1000, 0}, {60, 48}}, {1030, 20}, retina(),
       fw::PhysicalSize{4000, 960}, 0, 56, 2},
      {"kept off the right edge", {{3000, 0}, {20, 48}}, {3010, 20}, retina(), fw::PhysicalSize{640, 960}, 2384, 56, 2},
      {"an empty frame becomes a square round the click", {{0, 0}, {0, 0}}, {500, 10},
       fw::Monitor{"", {0, 0}, {1440, 900}, 1}, fw::PhysicalSize{320, 480}, 340, 26, 1},
      {"no monitor and no size", {{480, 0}, {40, 24}}, {500, 10}, std::nullopt, std::nullopt, 340, 28, 1},
      {"default size scales with the monitor", {{1000, 0}, {60, 48}}, {1030, 20}, retina(), std::nullopt, 710, 56, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = tray::place_popup(c.item, c.click, c.monitor, c.popup);
    EXPECT_DOUBLE_EQ(p.x, c.x);
    EXPECT_DOUBLE_EQ(p.y, c.y);
    EXPECT_DOUBLE_EQ(p.scale, c.scale);
  }
}

TEST_F(TrayShellTest, ClickShowsThePopupThenHidesIt) {
  // The monitor lookup fails, so placement falls back to the primary monitor. The physical 710,56
  // from the first placement case is halved by scale 2, giving the logical 355,28 below.
  app.at_point = err("no answer");
  app.primary = std::optional<fw::Monitor>(retina());
  const fw::TrayClickEvent click{"main", fw::MouseButton::Left, fw::MouseButtonState::Up, {{1000, 0}, {60, 48}}, {1030, 20}};

  // A press, or another button, does nothing.
  auto press = click;
  press.button_state = fw::MouseButtonState::Down;
  tray::on_tray_event(app, press);
  auto right = click;
  right.button = fw::MouseButton::Right;
  tray::on_tray_event(app, right);
  // Only a left-button release toggles the popup. A press or a right click logs nothing.
  EXPECT_EQ(app.log.take(), std::vector<std::string>{});

  tray::on_tray_event(app, click);
  // The background is made transparent before the first show, and the position is set both before
  // and after show.
  EXPECT_EQ(app.log.take(), (std::vector<std::string>{
                                "popup set_background_color 0,0,0,0", "popup set_webview_background_color 0,0,0,0",
                                "popup set_position 355,28", "popup show", "popup set_position 355,28", "popup focus"}));

  // A second click on a visible popup hides it.
  tray::on_tray_event(app, click);
  EXPECT_EQ(app.log.take(), std::vector<std::string>{"popup hide"});

  // A blur right after a click is the click's own; later ones hide.
  tray::on_tray_event(app, click);
  app.log.take();
  // A click pushes the blur deadline into the future, so this blur, which arrives right after the
  // click, is ignored.
  tray::on_popup_blur(app);
  EXPECT_EQ(app.log.take(), std::vector<std::string>{});
  {
    std::lock_guard lock(tray::POPUP_SUPPRESS_BLUR_UNTIL.mutex);
    // Setting the deadline 1 ms in the past, under its mutex, makes the next blur hide the popup.
    tray::POPUP_SUPPRESS_BLUR_UNTIL.until = std::chrono::steady_clock::now() - 1ms;
  }
  tray::on_popup_blur(app);
  EXPECT_EQ(app.log.take(), std::vector<std::string>{"popup hide"});
}

TEST(PopupWindows, MissingWindowsAreSkipped) {
  RecApp app;
  // The app has no windows at all. Each call must find nothing and log nothing, without failing.
  tray::toggle_popup_window(app, {{0, 0}, {10, 10}}, {5, 5});
  tray::on_popup_blur(app);
  tray::show_main_window(app);
  tray::apply_window_appearance(app, AppSettings::default_());
  EXPECT_EQ(app.log.lines(), std::vector<std::string>{});
}

TEST_F(TrayShellTest, AppearanceSetsOnlyTheMainWindowsTheme) {
  const std::pair<models::AppearanceMode, const char*> cases[] = {
      {models::AppearanceMode::System, "main set_theme system"},
      {models::AppearanceMode::Dark, "main set_theme dark"},
      {models::AppearanceMode::Light, "main set_theme light"},
  };
  for (auto [mode, logged] : cases) {
    AppSettings s = AppSettings::default_();
    s.appearance = mode;
    tray::apply_window_appearance(app, s);
    // Only the main window gets a theme. The popup is never touched.
    EXPECT_EQ(app.log.take(), std::vector<std::string>{logged});
  }
}

// ---------------------------------------------------------------------------
// A tool that never ends, under the real collectors of the simulated Mac

TEST(HungTool, AHungGpuProbeIsKilledAtItsDeadlineAndEveryPollStillBeats) {
  SimEnv sim;
  ToolStandin tools({"ioreg"});
  const std::string pids = tools.tool_path("ioreg") + ".pids";
  // exec replaces the shell with sleep, so the recorded pid is the very process that must later be
  // killed.
  tools.script("ioreg", "#!/bin/sh\necho $$ >> '" + pids + "'\nexec sleep 100000\n");

  RecApp app;
  FakeBackend fake(app.log);
  Backend be = fake.make();
  auto collector = std::make_shared<platform::macos::Collector>();
  be.collect_host_snapshot = [collector] { return collector->collect_host_snapshot(); };
  app.manage(std::make_shared<Backend>(std::move(be)));
  app.manage(std::make_shared<settings::SettingsState>(AppSettings::default_()));
  app.manage(std::make_shared<tray::LatestSnapshot>());
  auto beats = [&] {
    auto lines = app.log.lines();
    return std::count(lines.begin(), lines.end(), std::string(R"(daemon {"cmd":"heartbeat"})"));
  };

  auto [first_tx, first_rx] = wake_channel();
  ASSERT_TRUE(first_tx.try_send());
  // The receiver moves into the thread, while first_tx stays in scope, so the channel stays
  // connected and the cycle really waits on the probe.
  std::thread hung([&, rx = std::move(first_rx)]() mutable { tray::host_poll_cycle(app, rx); });
  for (int i = 0; i < 3000 && pids_in(pids).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pids_in(pids).size(), 1u) << "the probe never started";

  // Meanwhile the other poll beats and titles without a probe of its own
  // (the hung one has seconds left before its deadline).
  auto [tx, rx] = wake_channel();
  ASSERT_TRUE(tx.try_send());
  // A second cycle on its own channel completes while the first is still stuck. It beats, and it
  // starts no second probe, since the file still holds one pid.
  EXPECT_TRUE(tray::host_poll_cycle(app, rx));
  EXPECT_GE(beats(), 1);
  EXPECT_EQ(pids_in(pids).size(), 1u);

  hung.join();  // at the probe's deadline
  const pid_t probe = pids_in(pids).front();
  // Allows up to 20 s for the killed probe to be reaped.
  for (int i = 0; i < 2000 && process_running(probe); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_running(probe)) << "the hung ioreg was left running";
  EXPECT_EQ(beats(), 2);
  // The hung cycle finishes last, so the last event is its own, and without a probe result its GPU
  // load is null.
  EXPECT_TRUE(app.events().back().second["host"]["gpuLoad"].is_null());

  // The next poll, with the tool failing at once now, beats and titles too.
  tools.script("ioreg", "#!/bin/sh\nexit 1\n");
  ASSERT_TRUE(tx.try_send());
  EXPECT_TRUE(tray::host_poll_cycle(app, rx));
  EXPECT_EQ(beats(), 3);
  auto lines = app.log.lines();
  // Each of the three host cycles refreshed the title once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("refresh_tray_title devices=0")), 3);
}

// ---------------------------------------------------------------------------
// Both poll threads, the analytics and the main thread at once, on the real
// collectors and renderer: a race here is for ThreadSanitizer to see (the
// sanitizer build repeats this test for a minute).

// A window as the framework's is seen from other threads: what the main
// thread last published.
class PublishedWindow : public fw::Window {
 public:
  // Every field a poll thread can read is atomic, so the main thread's writes do not race with
  // those reads.
  explicit PublishedWindow(std::string label) : label_(std::move(label)) {}
  std::atomic<bool> visible{false};
  std::atomic<fw::Theme> system_theme{fw::Theme::Light};
  // Values of zero or more are a theme that set_theme stored.
  std::atomic<int> forced{-1};  // -1: follow the system

  const std::string& label() const override { return label_; }
  Status show() override { return set(visible, true); }
  Status hide() override { return set(visible, false); }
  Status set_focus() override { return ok_status(); }
  Status unminimize() override { return ok_status(); }
  Result<bool> is_visible() const override { return visible.load(); }
  Result<bool> is_minimized() const override { return false; }
  Result<bool> is_focused() const override { return false; }
  Result<bool> is_decorated() const override { return false; }
  Result<bool> is_resizable() const override { return false; }
  Result<bool> is_always_on_top() const override { return false; }
  Result<double> scale_factor() const override { return 2.0; }
  Result<fw::PhysicalSize> inner_size() const override { return fw::PhysicalSize{720, 600}; }
  Result<fw::PhysicalSize> outer_size() const override { return fw::PhysicalSize{720, 600}; }
  Result<fw::PhysicalPosition> inner_position() const override { return fw::PhysicalPosition{}; }
  Result<fw::PhysicalPosition> outer_position() const override { return fw::PhysicalPosition{}; }
  Status set_size(fw::LogicalSize) override { return ok_status(); }
  Status set_position(fw::LogicalPosition) override { return ok_status(); }
  Result<std::optional<fw::Monitor>> current_monitor() const override { return std::optional<fw::Monitor>(); }
  Result<fw::Theme> theme() const override {
    int f = forced.load();
    // A forced theme wins over the system theme. A negative value falls back to the system theme.
    return f < 0 ? system_theme.load() : static_cast<fw::Theme>(f);
  }
  Status set_theme(std::optional<fw::Theme> t) override {
    // Passing nullopt returns the window to the system theme by storing −1.
    forced.store(t ? static_cast<int>(*t) : -1);
    return ok_status();
  }
  Status set_background_color(fw::Rgba) override { return ok_status(); }
  Status set_webview_background_color(fw::Rgba) override { return ok_status(); }
  Status start_dragging() override { return ok_status(); }

 private:
  static Status set(std::atomic<bool>& flag, bool v) {
    flag.store(v);
    return ok_status();
  }
  std::string label_;
};

// Windows that answer from any thread, and a main-thread queue the test drains.
class ThreadedApp : public RecApp {
 public:
  ThreadedApp() {
    primary = std::optional<fw::Monitor>(fw::Monitor{"", {}, {3024, 1964}, 2});
  }
  PublishedWindow main_window{"main"};
  PublishedWindow popup_window{"popup"};

  // Returns its own two windows for their labels, and nullptr for anything else.
  fw::Window* get_window(std::string_view label) override {
    if (label == "main") return &main_window;
    if (label == "popup") return &popup_window;
    return nullptr;
  }
  // Work meant for the main thread is only queued here. It runs when the test calls drain.
  Status run_on_main_thread(std::function<void()> fn) override {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(fn));
    return ok_status();
  }
  // Each function runs outside the lock, so it can queue more work. The loop picks that up and
  // returns only once the queue is empty.
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(queue_mutex_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

 private:
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
};

TEST(Threads, PollThreadsAnalyticsAndThemeChangesTogether) {
  SimEnv sim;
  ThreadedApp app;
  std::atomic<int> heartbeats{0};
  Backend be = lib::real_backend();
  // Counts heartbeats and answers success to every request, so the backend sees a working helper.
  be.helper_gate = std::make_shared<HelperGate>([&](const platform::macos::Request& r, const platform::macos::helper_client::CallLimits&)
      -> Result<platform::macos::Response> {
    if (std::holds_alternative<platform::macos::Request::Heartbeat>(r.value)) ++heartbeats;
    return platform::macos::Response{true, {}, {}, {}};
  });
  // No watchers are spawned and sleeps return at once, so the cycles run back to back.
  be.spawn_watchers = [](WakeSender, WakeSender) { return platform::macos::Watchers{}; };
  be.sleep = [](std::chrono::milliseconds) {};
  app.manage(std::make_shared<Backend>(std::move(be)));
  AppSettings settings = AppSettings::default_();
  settings.tray.metrics = {TrayMetric::MacCharge, TrayMetric::CpuLoad, TrayMetric::GpuLoad, TrayMetric::Network};
  app.manage(std::make_shared<settings::SettingsState>(settings));
  // Analytics to a port where nothing listens: every send fails at once.
  auto analytics = std::make_shared<telemetry::Telemetry>("3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5c",
                                                          "http://127.0.0.1:9/api/send");
  app.manage(analytics);
  ASSERT_TRUE(tray::setup_tray(app));

  std::atomic<bool> stop{false};
  std::atomic<int> host_cycles{0}, device_cycles{0};
  auto [wake_tx, wake_rx] = wake_channel();
  auto [hot_tx, hot_rx] = wake_channel();
  app.manage(std::make_shared<tray::HostPollWake>(tray::HostPollWake{wake_tx}));
  // Each loop sends itself a wake before every cycle, so no wait ever blocks and stop is checked
  // between cycles.
  std::thread host([&, rx = std::move(wake_rx), tx = wake_tx]() mutable {
    while (!stop) {
      (void)tx.try_send();
      tray::host_poll_cycle(app, rx);
      ++host_cycles;
    }
  });
  std::thread device([&, rx = std::move(hot_rx), tx = hot_tx]() mutable {
    while (!stop) {
      (void)tx.try_send();
      tray::device_poll_cycle(app, rx);
      ++device_cycles;
    }
  });
  std::thread heartbeat_ticks([&] {
    while (!stop) {
      auto reporting = telemetry::send_settings(app);
      // An ASSERT here returns only from this thread's lambda, ending its loop while the other
      // threads run on.
      ASSERT_TRUE(reporting);
      bool visible = telemetry::any_window_visible(app);
      auto body = analytics->heartbeat(reporting->first, visible, reporting->second, telemetry::screen_size(app),
                                       telemetry::Clock::now());
      if (body) analytics->post(*body);
      telemetry::report_view(app, telemetry::POPUP_SCREEN);
    }
  });

  // The main thread: the system theme flips, the windows come and go, the
  // user switches the appearance, and queued work is applied.
  int round = 0;
  // Rounds continue until at least 20 host cycles and 2 device cycles have run alongside the main
  // thread's changes.
  while (host_cycles < 20 || device_cycles < 2) {
    ++round;
    app.main_window.system_theme = round % 2 ? fw::Theme::Dark : fw::Theme::Light;
    fw::WindowEvent changed;
    changed.kind = fw::WindowEventKind::ThemeChanged;
    changed.theme = app.main_window.system_theme;
    lib::on_window_event(app, "main", changed);
    app.popup_window.visible = round % 3 == 0;
    // Every fifth round switches the appearance between System and Dark through the same command
    // the pages use.
    if (round % 5 == 0) {
      AppSettings next = app.state<settings::SettingsState>().get();
      next.appearance = next.appearance == models::AppearanceMode::System ? models::AppearanceMode::Dark
                                                                           : models::AppearanceMode::System;
      ASSERT_TRUE(commands::save_settings(app, next));
    }
    // Applies the work the poll threads queued for the main thread in this round.
    app.drain();
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  host.join();
  device.join();
  heartbeat_ticks.join();
  // A final drain runs anything queued after the last round, once all three threads have stopped.
  app.drain();

  // Each host and device cycle beats the helper at least once, so the count can be no lower than
  // the cycles run.
  EXPECT_GE(heartbeats.load(), host_cycles + device_cycles);
  auto lines = app.log.lines();
  // A tray icon line shows that at least one rendered title reached the item.
  EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("tray icon "); }),
            lines.end())
      << "no title reached the item";
  FcFini();  // the renderer's fonts, so the leak check sees only ours
}

}  // namespace
