// The title pipeline against a double of the application: what reaches the
// menu-bar item, on which thread, when drawing is skipped, and the charging
// animation.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "golden_cases.h"
#include "png_io.h"
#include "tray_battery.h"
#include "tray_delivery.h"
#include "tray_item.h"
#include "tray_title_image.h"

namespace {

using namespace orvanite;
using namespace orvanite::framework;
using tray::TrayIconPart;
using tray::TrayMainUpdate;
using M = models::TrayMetric;

// The matcher keeps its configuration for the life of the process; release it
// so the leak checker sees a clean exit.
class FontConfigRelease : public testing::Environment {
 public:
  // Runs once after every test, when no font lookup can still be in use.
  void TearDown() override { FcFini(); }
};
// Registered during static initialisation; Google Test takes ownership of the environment and runs
// its TearDown at the end.
const auto* const font_config_release = testing::AddGlobalTestEnvironment(new FontConfigRelease);

// Records every call, with the thread it came from.
class FakeTrayItem : public TrayItem {
 public:
  // Each recorded call also notes its thread, so the tests can require all tray changes on the
  // thread that drained them.
  Status set_title(std::string_view title) override { return record("title:" + std::string(title)); }
  Status set_icon(std::optional<RgbaImage> icon) override {
    std::string call = icon ? fmt::format("icon:{}x{}", icon->width, icon->height) : "icon:none";
    icon_ = std::move(icon);
    return record(call);
  }
  Status set_icon_as_template(bool is_template) override {
    return record(is_template ? "template:true" : "template:false");
  }
  Status set_tooltip(std::string_view tooltip) override { return record("tooltip:" + std::string(tooltip)); }
  void remove() override { (void)record("remove"); }
  // Deliberately not recorded in calls: the tests compare calls as the sequence of visible changes
  // and read the fallback text from title_text.
  Status set_title_text(std::string_view text) override {
    title_text = text;
    return ok_status();
  }

  std::vector<std::string> calls;
  std::optional<std::string> title_text;
  std::vector<std::thread::id> threads;
  // Kept so tests can inspect the last icon's size and pixels after the call list is cleared.
  std::optional<RgbaImage> icon_;

 private:
  Status record(std::string call) {
    calls.push_back(std::move(call));
    threads.push_back(std::this_thread::get_id());
    return ok_status();
  }
};

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Status show() override { return ok_status(); }
  Status hide() override { return ok_status(); }
  Status set_focus() override { return ok_status(); }
  Status unminimize() override { return ok_status(); }
  Result<bool> is_visible() const override { return false; }
  Result<bool> is_minimized() const override { return false; }
  Result<bool> is_focused() const override { return false; }
  Result<bool> is_decorated() const override { return true; }
  Result<bool> is_resizable() const override { return true; }
  Result<bool> is_always_on_top() const override { return false; }
  Result<double> scale_factor() const override { return 1.0; }
  Result<PhysicalSize> inner_size() const override { return PhysicalSize{}; }
  Result<PhysicalSize> outer_size() const override { return PhysicalSize{}; }
  Result<PhysicalPosition> inner_position() const override { return PhysicalPosition{}; }
  Result<PhysicalPosition> outer_position() const override { return PhysicalPosition{}; }
  Status set_size(LogicalSize) override { return ok_status(); }
  Status set_position(LogicalPosition) override { return ok_status(); }
  Result<std::optional<Monitor>> current_monitor() const override { return std::optional<Monitor>(); }
  Result<Theme> theme() const override {
    // Lets a test make the theme query fail; the pipeline must then read the theme as light.
    if (theme_failure) return err("no theme");
    return theme_value;
  }
  Status set_theme(std::optional<Theme>) override { return ok_status(); }
  Status set_background_color(Rgba) override { return ok_status(); }
  Status set_webview_background_color(Rgba) override { return ok_status(); }
  Status start_dragging() override { return ok_status(); }

  Theme theme_value = Theme::Light;
  bool theme_failure = false;

 private:
  std::string label_;
};

class FakeApp : public AppHandle {
 public:
  // The state's threads stop while this double still answers them.
  ~FakeApp() override { states_.clear(); }

  Window* get_window(std::string_view label) override {
    // Only the label "main" resolves, and only after a test installs main_window.
    return main_window && label == "main" ? main_window.get() : nullptr;
  }
  Status emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), payload);
    return ok_status();
  }
  Status run_on_main_thread(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    // Counted before the refusal check, so a refused call still shows in queue_calls;
    // ARefusedQueueCallLeavesTheDrainFlagSet depends on this.
    ++queue_calls;
    if (refuse_queue) return err("the event loop has ended");
    queue_.push_back(std::move(fn));
    return ok_status();
  }
  Result<std::optional<Monitor>> monitor_from_point(double, double) override { return std::optional<Monitor>(); }
  Result<std::optional<Monitor>> primary_monitor() override { return std::optional<Monitor>(); }
  Result<std::shared_ptr<TrayItem>> create_tray(TrayConfig) override { return err("unused"); }
  Status set_activation_policy(ActivationPolicy) override { return ok_status(); }
  void exit(int) override {}
  void restart() override {}
  const std::string& package_version() const override { return version_; }
  const std::optional<RgbaImage>& default_window_icon() const override { return icon; }
  std::filesystem::path app_data_dir() const override { return {}; }
  StateRegistry& states() const override { return states_; }

  size_t queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  // The main thread's event loop, run by hand.
  void run_pending() {
    // Swaps the queue out under the lock and runs the jobs without it, so a job can queue more
    // work without deadlocking. The loop runs until a pass finds nothing queued.
    for (;;) {
      std::vector<std::function<void()>> jobs;
      {
        std::lock_guard lock(mutex_);
        jobs.swap(queue_);
      }
      if (jobs.empty()) return;
      for (auto& job : jobs) job();
    }
  }

  std::vector<std::pair<std::string, Json>> events;
  int queue_calls = 0;
  bool refuse_queue = false;
  std::optional<RgbaImage> icon;
  std::unique_ptr<FakeWindow> main_window;

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> queue_;
  std::string version_ = "1.0.0";
  // Mutable because states() is const yet hands out a writable registry.
  mutable StateRegistry states_;
};

RgbaImage to_rgba(const tray::Image& img) { return {img.pixels, img.width, img.height}; }

models::SystemSnapshot sample_snapshot() {
  models::SystemSnapshot s;
  s.host.battery.chargePercent = 57.0;
  // Values chosen for the titles the tests expect: cpu 6.5 shows as "CPU 7%" and memory 61.2 as
  // "RAM 61%".
  s.host.battery.isCharging = false;
  s.host.fans = {models::FanInfo{0, "Left", 1200, 1200, 6000, std::nullopt, models::FanMode::Auto}};
  s.host.cpuLoad.percent = 6.5;
  s.host.memory.percent = 61.2;
  // Shows as "↑ 1.5 KB/s" over "↓ 12 MB/s" in the network stack.
  s.host.network = models::NetworkInfo{12'345'678, 1500};
  return s;
}

models::AppSettings settings_with(std::vector<M> metrics) {
  models::AppSettings s = models::AppSettings::default_();
  s.tray.metrics = std::move(metrics);
  // A single-space separator and no app icon, so the expected titles read "CPU 7% RAM 61%" with no
  // icon calls unless a test turns it on.
  s.tray.separator = " ";
  s.tray.showAppIcon = false;
  return s;
}

class TrayDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    item = std::make_shared<FakeTrayItem>();
    // The refresh path finds the item and the state through these managed entries; FakeApp's
    // destructor clears them first.
    app.manage(std::make_shared<tray::HeldTray>(tray::HeldTray{item}));
    state = std::make_shared<tray::TrayState>();
    app.manage(state);
    app.icon = to_rgba(devtools::golden_app_icon());
  }
  void refresh_off_main(const models::SystemSnapshot& snap, const models::AppSettings& settings) {
    // Joined at once, so whatever the refresh queued is in place before the test looks, and the
    // captured references stay valid.
    std::thread([&] { tray::refresh_tray_title(app, snap, settings); }).join();
  }

  FakeApp app;
  std::shared_ptr<FakeTrayItem> item;
  std::shared_ptr<tray::TrayState> state;
};

void expect_all_on_this_thread(const FakeTrayItem& item) {
  for (const auto& id : item.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// A poll thread's refresh reaches the item once, through one drain on the main thread.
TEST_F(TrayDeliveryTest, TitleModeReachesTheItemOnTheMainThread) {
  struct Case {
    const char* name;
    std::vector<M> metrics;
    bool show_icon;
    bool show_app_icon;
    bool has_icon;
    std::string family;
    std::string title;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"plain title", {M::CpuLoad, M::Memory}, true, false, true, "system", "CPU 7% RAM 61%",
       {"title:CPU 7% RAM 61%", "icon:none"}},
      {"title with app icon", {M::CpuLoad}, true, true, true, "system", "CPU 7%",
       {"title:CPU 7%", "icon:32x32", "template:true"}},
      {"app icon asked for but absent", {M::CpuLoad}, true, true, false, "system", "CPU 7%",
       {"title:CPU 7%", "icon:none"}},
      {"metrics off, app icon on", {M::MacCharge, M::Network}, false, true, true, "system", "",
       {"title:", "icon:32x32", "template:true"}},
      {"metrics and app icon off", {M::MacCharge}, false, false, true, "system", "",
       {"title:", "icon:none"}},
      {"named family but no text", {M::GpuLoad}, true, false, true, "DejaVu Sans", "",
       {"title:", "icon:none"}},
  };
  // Each case builds its own app, item and state, so the look remembered by one case cannot
  // suppress drawing in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    auto item = std::make_shared<FakeTrayItem>();
    app.manage(std::make_shared<tray::HeldTray>(tray::HeldTray{item}));
    app.manage(std::make_shared<tray::TrayState>());
    if (c.has_icon) app.icon = to_rgba(devtools::golden_app_icon());
    models::AppSettings settings = settings_with(c.metrics);
    settings.tray.showIcon = c.show_icon;
    settings.tray.showAppIcon = c.show_app_icon;
    settings.tray.fontFamily = c.family;

    const auto snap = sample_snapshot();
    std::thread([&] { tray::refresh_tray_title(app, snap, settings); }).join();
    // From a non-main thread nothing touches the item yet; exactly one drain job waits in the
    // queue.
    EXPECT_TRUE(item->calls.empty());
    EXPECT_EQ(app.queued(), 1u);

    app.run_pending();
    EXPECT_EQ(item->calls, c.calls);
    // The title text matches the title in every case, so a plain title is carried both ways.
    EXPECT_EQ(item->title_text, c.title);
    expect_all_on_this_thread(*item);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].first, "orvanite://tray-title");
    EXPECT_EQ(app.events[0].second, Json(c.title));
  }
}

TEST_F(TrayDeliveryTest, GlyphsAndStacksBecomeATemplateImage) {
  const auto settings = settings_with({M::MacCharge, M::Network});
  refresh_off_main(sample_snapshot(), settings);
  app.run_pending();

  // Three calls: an empty title, the image 36 px high, then the template flag.
  ASSERT_EQ(item->calls.size(), 3u);
  EXPECT_EQ(item->calls[0], "title:");
  EXPECT_EQ(item->calls[2], "template:true");
  ASSERT_TRUE(item->icon_);
  EXPECT_EQ(item->calls[1], fmt::format("icon:{}x36", item->icon_->width));
  // The words the image shows, for a tray that cannot show the image.
  EXPECT_EQ(item->title_text, "57% \u2191 1.5 KB/s\n\u2193 12 MB/s");
  expect_all_on_this_thread(*item);
  // The page still gets the plain title, line feed and all.
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].second, Json("57% \u2191 1.5 KB/s\n\u2193 12 MB/s"));
  std::lock_guard lock(state->last_title_mutex);
  EXPECT_EQ(state->last_title, "57% \u2191 1.5 KB/s\n\u2193 12 MB/s");
}

TEST_F(TrayDeliveryTest, AnUnchangedLookIsNotDrawnAgain) {
  app.main_window = std::make_unique<FakeWindow>("main");
  models::AppSettings settings = settings_with({M::MacCharge, M::CpuLoad});
  settings.appearance = models::AppearanceMode::System;
  const auto snap = sample_snapshot();

  // On the main thread the update is applied at once.
  tray::refresh_tray_title(app, snap, settings);
  EXPECT_EQ(item->calls.size(), 3u);
  EXPECT_EQ(app.queued(), 0u);

  tray::refresh_tray_title(app, snap, settings);
  // The second refresh has the same inputs, so nothing is redrawn, while the title event still
  // goes out each time.
  EXPECT_EQ(item->calls.size(), 3u) << "same inputs drew again";
  EXPECT_EQ(app.events.size(), 2u) << "the title is emitted on every refresh";

  // A theme switch while following the system is a new look.
  app.main_window->theme_value = Theme::Dark;
  tray::refresh_tray_title(app, snap, settings);
  EXPECT_EQ(item->calls.size(), 6u);
  // A failing window reads as light.
  app.main_window->theme_failure = true;
  // Dark followed by a failed query, which reads as light, is again a change, so three more calls
  // follow.
  tray::refresh_tray_title(app, snap, settings);
  EXPECT_EQ(item->calls.size(), 9u);

  // With a fixed appearance the window's theme does not matter.
  settings.appearance = models::AppearanceMode::Light;
  tray::refresh_tray_title(app, snap, settings);
  const size_t drawn = item->calls.size();
  app.main_window->theme_failure = false;
  tray::refresh_tray_title(app, snap, settings);
  // The appearance is fixed to light, so clearing the theme failure must not count as a new look.
  EXPECT_EQ(item->calls.size(), drawn);

  // Emptying the remembered key forces the next render.
  {
    std::lock_guard lock(state->last_key_mutex);
    // An empty remembered key matches no real key, so the next refresh has to draw.
    state->last_key.clear();
  }
  tray::refresh_tray_title(app, snap, settings);
  EXPECT_EQ(item->calls.size(), drawn + 3);
}

TEST_F(TrayDeliveryTest, ARunningAnimationDrawsEveryFrame) {
  const auto settings = settings_with({M::MacCharge});
  const auto snap = sample_snapshot();
  tray::refresh_tray_title(app, snap, settings);
  ASSERT_TRUE(item->icon_);
  const uint32_t steady_width = item->icon_->width;

  // Started in the future, the animation stays at its first frame: an 80 px body.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A start ten minutes ahead keeps progress at zero, so every frame is drawn at the from width of
  // 80.00 px, and the animation cannot end during the test.
  state->anim_start_ms =
      uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) + 600'000;
  state->anim_from_x100 = 8000;
  state->anim_to_x100 = 9000;
  state->animating = true;
  for (int frame = 0; frame < 2; ++frame) {
    item->calls.clear();
    tray::refresh_tray_title(app, snap, settings);
    // Same snapshot and settings on both frames; unlike AnUnchangedLookIsNotDrawnAgain, the
    // running animation forces each draw.
    ASSERT_EQ(item->calls.size(), 3u) << "frame " << frame << " was skipped";
    // Body 80 and nub 5 px wide instead of 44 and 3.
    EXPECT_EQ(item->icon_->width, steady_width + (80 - 44) + (5 - 3));
  }
}

uint64_t epoch_ms_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// A running animation whose frames stay at the first one: an 80 px body.
void hold_animation_at_start(tray::TrayState& state) {
  state.anim_start_ms = epoch_ms_now() + 600'000;
  state.anim_from_x100 = 8000;
  state.anim_to_x100 = 9000;
  state.animating = true;
}

// Ticks that come long after the animation's end, on the main thread or on a
// poll thread: the still glyph replaces the last frame drawn, once.
TEST_F(TrayDeliveryTest, ALateEndOfTheAnimationDrawsTheEndFrame) {
  const auto settings = settings_with({M::MacCharge});
  const auto snap = sample_snapshot();
  tray::refresh_tray_title(app, snap, settings);
  ASSERT_TRUE(item->icon_);
  const RgbaImage still = *item->icon_;

  // Runs once on the main thread and once through a poll thread and a drain, with the same
  // expectations each time.
  for (const bool on_main : {true, false}) {
    SCOPED_TRACE(on_main ? "on the main thread" : "on a poll thread");
    auto refresh = [&] {
      if (on_main) {
        tray::refresh_tray_title(app, snap, settings);
      } else {
        refresh_off_main(snap, settings);
        app.run_pending();
      }
    };
    hold_animation_at_start(*state);
    refresh();
    ASSERT_TRUE(item->icon_);
    ASSERT_NE(item->icon_->width, still.width) << "no animation frame was drawn";

    // Moving the start ten minutes back puts the animation long past its 200 ms, so the next
    // refresh ends it.
    state->anim_start_ms = epoch_ms_now() - 600'000;
    item->calls.clear();
    refresh();
    EXPECT_FALSE(state->animating.load());
    ASSERT_EQ(item->calls.size(), 3u) << "the end frame was skipped";
    EXPECT_EQ(item->icon_->width, still.width);
    // The end frame must equal the still glyph drawn before the animation, byte for byte.
    EXPECT_TRUE(item->icon_->rgba == still.rgba) << "the end frame is not the still glyph";

    refresh();
    // calls is not cleared here, so still three means the later refresh drew nothing.
    EXPECT_EQ(item->calls.size(), 3u) << "the end frame was drawn again";
  }
}

// A frame a poll thread left for the drain, then the end frame drawn on the
// main thread: the older frame must not land on top when the drain runs.
TEST_F(TrayDeliveryTest, AnUpdateWaitingForTheDrainDoesNotOverwriteANewerOne) {
  const auto settings = settings_with({M::MacCharge});
  const auto snap = sample_snapshot();
  tray::refresh_tray_title(app, snap, settings);
  ASSERT_TRUE(item->icon_);
  const RgbaImage still = *item->icon_;

  hold_animation_at_start(*state);
  // Leaves the 80 px frame queued for the drain without running it.
  refresh_off_main(snap, settings);
  ASSERT_EQ(app.queued(), 1u);
  state->anim_start_ms = epoch_ms_now() - 600'000;
  tray::refresh_tray_title(app, snap, settings);
  // Runs the stale frame's drain after the main thread has already drawn the end frame; the width
  // and pixels must still be the still glyph's.
  app.run_pending();
  ASSERT_TRUE(item->icon_);
  EXPECT_EQ(item->icon_->width, still.width);
  EXPECT_TRUE(item->icon_->rgba == still.rgba);
}

TEST_F(TrayDeliveryTest, UpdatesFromThreadsCoalesceIntoTheNewest) {
  // Each thread is joined before the next starts, so "three" is surely the newest. All three must
  // share one drain.
  for (const char* title : {"one", "two", "three"}) {
    std::thread([&] {
      tray::dispatch_tray_main_update(app, {TrayMainUpdate::Title{title, std::nullopt, false}});
    }).join();
  }
  EXPECT_EQ(app.queued(), 1u);
  EXPECT_TRUE(item->calls.empty());
  app.run_pending();
  // A title without an icon also clears the icon, hence "icon:none" after each title.
  EXPECT_EQ(item->calls, (std::vector<std::string>{"title:three", "icon:none"}));

  // After the drain a new update queues a new drain.
  std::thread([&] {
    tray::dispatch_tray_main_update(app, {TrayMainUpdate::Title{"four", std::nullopt, false}});
  }).join();
  EXPECT_EQ(app.queued(), 1u);
  app.run_pending();
  EXPECT_EQ(item->calls.back(), "icon:none");
  EXPECT_EQ(item->calls[item->calls.size() - 2], "title:four");

  // Many threads at once: still one drain, and one update applied.
  item->calls.clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread sends i from 0 to 49 in order, so whichever send is newest overall is some
        // thread's last. The single applied title must therefore end in "-49".
        tray::dispatch_tray_main_update(
            app, {TrayMainUpdate::Title{fmt::format("{}-{}", t, i), std::nullopt, false}});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(app.queued(), 1u);
  app.run_pending();
  ASSERT_EQ(item->calls.size(), 2u);
  EXPECT_TRUE(item->calls[0].ends_with("-49")) << item->calls[0];
}

TEST_F(TrayDeliveryTest, ARefusedQueueCallLeavesTheDrainFlagSet) {
  app.refuse_queue = true;
  auto send = [&](const char* title) {
    std::thread([&] {
      tray::dispatch_tray_main_update(app, {TrayMainUpdate::Title{title, std::nullopt, false}});
    }).join();
  };
  // The first send's queue call is refused. The second must see the drain flag still set and make
  // no queue call of its own.
  send("first");
  send("second");
  EXPECT_EQ(app.queue_calls, 1) << "a drain was believed queued; no second queue call";
  EXPECT_TRUE(item->calls.empty());

  // A drain on the main thread still applies the newest and clears the flag.
  tray::drain_tray_updates(app);
  EXPECT_EQ(item->calls, (std::vector<std::string>{"title:second", "icon:none"}));
  app.refuse_queue = false;
  send("third");
  EXPECT_EQ(app.queue_calls, 2);
  EXPECT_EQ(app.queued(), 1u);
}

TEST_F(TrayDeliveryTest, ApplyWithoutAHeldTrayDoesNothing) {
  FakeApp bare;  // no managed state at all
  // With no held tray or tray state managed, applying must not fail or touch anything.
  tray::apply_tray_main_update(bare, {TrayMainUpdate::Title{"x", std::nullopt, true}});
  tray::refresh_tray_title(bare, sample_snapshot(), settings_with({M::CpuLoad}));
  // The refresh still emits the title even though nothing can show it.
  ASSERT_EQ(bare.events.size(), 1u);
  EXPECT_EQ(bare.events[0].second, Json("CPU 7%"));
}

TEST(TrayVisualKey, HoldsEveryFieldInOrder) {
  models::AppSettings plain = settings_with({M::CpuLoad, M::Memory});
  // Surrounding whitespace is trimmed from the family, giving "Menlo" in the key.
  plain.tray.fontFamily = "  Menlo\t";
  plain.tray.fontSizePt = 40;
  plain.tray.temperatureUnit = models::TemperatureUnit::Fahrenheit;
  plain.tray.showBatteryPercent = false;

  models::AppSettings rich = settings_with({M::MacCharge, M::Network, M::MacCharge});
  rich.tray.showAppIcon = true;
  rich.tray.batteryIconSizePt = 30;
  rich.tray.batteryDigitSizePt = 12;
  rich.tray.batteryDigitColor = models::BatteryDigitColor::Dark;
  rich.appearance = models::AppearanceMode::Dark;
  // Only the first battery and the first network stack reach the key: "57:1" and "1.5 KB/s:12
  // MB/s". The first battery's animation width of 12.5 does not appear.
  const std::vector<TrayIconPart> parts = {
      TrayIconPart::Battery{12.5f, 57, true}, TrayIconPart::NetworkStack{"1.5 KB/s", "12 MB/s"},
      TrayIconPart::Battery{0, 99, false}, TrayIconPart::NetworkStack{"x", "y"}};

  // Fields are joined with '|'. The unit shows as F or C, and the boolean argument as 1 or 0. Part
  // fields are empty when no such part exists, and the metrics keep their order and any
  // duplicates.
  EXPECT_EQ(tray::visual_key("CPU 7% RAM 61%", plain, {TrayIconPart::Text{"CPU 7% RAM 61%"}}, false),
            "CPU 7% RAM 61%|Menlo|40|true|false|18|0|auto|0|F|||false|system|CpuLoad,Memory");
  EXPECT_EQ(tray::visual_key("57%", rich, parts, true),
            "57%|system|0|true|true|30|12|dark|1|C|57:1|1.5 KB/s:12 MB/s|true|dark|"
            "MacCharge,Network,MacCharge");
}

TEST(TrayAnimation, WidthEasesOutOverTwoHundredMilliseconds) {
  struct Case {
    uint64_t from_x100, to_x100, now;
    float width;
  };
  // Started at 1000 ms.
  const Case cases[] = {
      {4400, 6100, 1000, 44.0f},       {4400, 6100, 900, 44.0f},  // a clock before the start
      {4400, 6100, 1050, 53.828125f},  {4400, 6100, 1100, 58.875f},
      {6100, 4400, 1100, 46.125f},     {4433, 6100, 1100, 58.91625f},
  };
  // The width eases out cubically, from + (to − from) × (1 − (1 − t)³) with t = elapsed / 200 ms.
  // At 50 ms: 1 − 0.75³ = 0.578125, and 44 + 17 × 0.578125 = 53.828125. A clock before the start
  // gives the from width.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    tray::TrayState state;
    state.anim_start_ms = 1000;
    state.anim_from_x100 = c.from_x100;
    state.anim_to_x100 = c.to_x100;
    state.animating = true;
    EXPECT_FLOAT_EQ(tray::animation_width(state, c.now), c.width);
    EXPECT_TRUE(state.animating.load());
  }

  // The first look at or after the end stops it, and the width falls back to 0.
  tray::TrayState state;
  state.anim_start_ms = 1000;
  state.anim_from_x100 = 4400;
  state.anim_to_x100 = 6100;
  state.animating = true;
  // Reaching 200 ms clears animating and returns 0. A later call with an earlier clock still
  // returns 0, since the flag stays off.
  EXPECT_EQ(tray::animation_width(state, 1200), 0.0f);
  EXPECT_FALSE(state.animating.load());
  EXPECT_EQ(tray::animation_width(state, 1100), 0.0f);
}

TEST(TrayAnimation, TicksWakeTheHostPollEightTimesWithoutBlocking) {
  FakeApp app;
  auto [sender, receiver] = wake_channel();
  app.manage(std::make_shared<tray::HostPollWake>(tray::HostPollWake{sender}));

  // Each sleep stands for the poll thread taking the wake of the tick before.
  std::vector<std::chrono::milliseconds> sleeps;
  int woken = 0;
  // The sleep callback doubles as the poll thread, taking the wake each tick just sent: eight
  // ticks of 33 ms each.
  tray::run_animation_ticks(app, [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    woken += receiver.try_receive();
  });
  woken += receiver.try_receive();
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(8, std::chrono::milliseconds(33)));
  EXPECT_EQ(woken, 8);

  // A poll thread that never takes them: the ticks do not block, one wake waits.
  tray::run_animation_ticks(app, [](std::chrono::milliseconds) {});
  EXPECT_TRUE(receiver.try_receive());
  EXPECT_FALSE(receiver.try_receive());

  // Without a managed wake the ticks only sleep.
  FakeApp bare;
  int slept = 0;
  // With no managed HostPollWake the ticks only sleep.
  tray::run_animation_ticks(bare, [&](std::chrono::milliseconds) { ++slept; });
  EXPECT_EQ(slept, 8);
}

std::optional<tray::Font> measuring_font(const std::string& family) {
  // Weight 400 asks the matcher for the regular face; with no match there is no font to measure
  // with.
  auto match = tray::match_font(family, 400);
  if (!match) return std::nullopt;
  return tray::load_font_file(match->path, 0);
}

TEST(TrayAnimation, AChargingFlipStartsOnlyWhenThePercentShows) {
  struct Case {
    const char* name;
    bool show_percent;
    std::optional<double> charge;
    bool was_charging;
    bool charging;
    bool starts;
  };
  // A flip is a change between the last and the current charging state. It starts the animation
  // only when the percent is shown and a charge is known.
  const Case cases[] = {
      {"first refresh while charging", true, 57.0, false, true, true},
      {"unplugged", true, 57.0, true, false, true},
      {"no flip", true, 57.0, true, true, false},
      {"percent hidden", false, 57.0, false, true, false},
      {"no charge", true, std::nullopt, false, true, false},
  };
  const auto font = measuring_font("system");
  ASSERT_TRUE(font);
  const tray::BatteryStyle style{18, 0, models::BatteryDigitColor::Auto, true};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Its ticks stop when it goes, at the end of the case.
    FakeApp app;
    auto state = std::make_shared<tray::TrayState>();
    // last_charging seeds the comparison; the refresh overwrites it with the snapshot's state
    // whether or not an animation starts.
    state->last_charging = c.was_charging;
    app.manage(state);
    auto [sender, receiver] = wake_channel();
    app.manage(std::make_shared<tray::HostPollWake>(tray::HostPollWake{sender}));

    models::SystemSnapshot snap = sample_snapshot();
    snap.host.battery.chargePercent = c.charge;
    snap.host.battery.isCharging = c.charging;
    models::AppSettings settings = settings_with({M::MacCharge});
    settings.tray.showBatteryPercent = c.show_percent;
    tray::refresh_tray_title(app, snap, settings);

    EXPECT_EQ(state->last_charging.load(), c.charging);
    EXPECT_EQ(state->animating.load(), c.starts);
    if (!c.starts) continue;
    const float from = tray::natural_body_width({0, 57, c.was_charging}, *font, 36, style);
    const float to = tray::natural_body_width({0, 57, c.charging}, *font, 36, style);
    EXPECT_GT(std::fabs(from - to), 1.0f);
    // The endpoints are the natural body widths in hundredths, truncated: from × 100 converted to
    // an integer.
    EXPECT_EQ(state->anim_from_x100.load(), uint64_t(from * 100.0f));
    EXPECT_EQ(state->anim_to_x100.load(), uint64_t(to * 100.0f));
    // The first tick wakes the host poll thread; a waiting wake is never dropped.
    EXPECT_EQ(receiver.wait_for(std::chrono::seconds(30)), WakeReceiver::Wait::Message);
  }
}

TEST(TrayTitleImage, AppIconGoesInFrontScaledToTheHeight) {
  // Four colours, one per quadrant of a 2 x 2 icon.
  const RgbaImage icon{{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 128}, 2, 2};
  tray::Image title(3, 20);
  // Fills only the alpha channel, with 200, so the title's place in the output can be told from
  // the transparent gap.
  for (size_t i = 3; i < title.pixels.size(); i += 4) title.pixels[i] = 200;

  struct Case {
    uint32_t h_px, gap;
  };
  // The gap grows with the height: 4 px at 36, 7 at 56.
  for (const Case c : {Case{36, 4}, Case{56, 7}}) {
    SCOPED_TRACE(c.h_px);
    const tray::Image out = tray::prepend_app_icon(title, icon, c.h_px);
    const uint32_t w = c.h_px;  // a square icon is as wide as the title is high
    ASSERT_EQ(out.width, w + c.gap + 3);
    ASSERT_EQ(out.height, c.h_px);
    auto px = [&](uint32_t x, uint32_t y) {
      const uint8_t* p = &out.pixels[(size_t(y) * out.width + x) * 4];
      return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    // Each icon pixel becomes an h/2 square, so the four quadrant corners show the four source
    // colours unblended.
    EXPECT_EQ(px(0, 0), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ(px(w / 2 - 1, c.h_px / 2 - 1), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ(px(w / 2, 0), (std::vector<int>{0, 255, 0, 255}));
    EXPECT_EQ(px(0, c.h_px / 2), (std::vector<int>{0, 0, 255, 255}));
    EXPECT_EQ(px(w - 1, c.h_px - 1), (std::vector<int>{9, 9, 9, 128}));
    for (uint32_t x = w; x < w + c.gap; ++x) EXPECT_EQ(px(x, c.h_px / 2)[3], 0);
    // The title is centred vertically after the gap.
    const uint32_t top = (c.h_px - 20) / 2;
    EXPECT_EQ(px(w + c.gap, top - 1)[3], 0);
    EXPECT_EQ(px(w + c.gap, top)[3], 200);
    EXPECT_EQ(px(w + c.gap + 2, top + 19)[3], 200);
    EXPECT_EQ(px(w + c.gap + 2, top + 20)[3], 0);
  }

  // A wide icon keeps its aspect; an icon without rows keeps a square place, empty.
  EXPECT_EQ(tray::prepend_app_icon(title, {std::vector<uint8_t>(32, 255), 4, 2}, 36).width, 72u + 4 + 3);
  // Zero rows: the icon's place is still a 36 px square, left transparent.
  const tray::Image empty = tray::prepend_app_icon(title, {{}, 5, 0}, 36);
  EXPECT_EQ(empty.width, 36u + 4 + 3);
  for (uint32_t x = 0; x < 36; ++x) EXPECT_EQ(empty.pixels[(18 * size_t(empty.width) + x) * 4 + 3], 0);
}

TEST_F(TrayDeliveryTest, WholeTitleImagesMatchTheGoldens) {
  // The goldens are drawn with pinned font files; the family must lead the matcher there.
  const auto regular = tray::match_font("DejaVu Sans", 400);
  const auto bold = tray::match_font("DejaVu Sans", 600);
  ASSERT_TRUE(regular && bold);
  // If the matcher resolves the family to other font files, the pixel comparison would be
  // meaningless, so the test stops here.
  ASSERT_EQ(regular->path, devtools::GOLDEN_REGULAR_FONT);
  ASSERT_EQ(bold->path, devtools::GOLDEN_BOLD_FONT);

  for (const auto& g : devtools::golden_titles()) {
    SCOPED_TRACE(g.file);
    FakeApp app;
    auto item = std::make_shared<FakeTrayItem>();
    app.manage(std::make_shared<tray::HeldTray>(tray::HeldTray{item}));
    auto state = std::make_shared<tray::TrayState>();
    // Already charging: no flip, no animation frame.
    state->last_charging = g.snapshot.host.battery.isCharging;
    app.manage(state);
    if (g.with_app_icon) app.icon = to_rgba(devtools::golden_app_icon());

    tray::refresh_tray_title(app, g.snapshot, g.settings);
    ASSERT_TRUE(item->icon_);
    const auto golden = devtools::read_png(std::string(ORVANITE_TEST_FIXTURES) + "/tray/" + g.file);
    ASSERT_TRUE(golden);
    ASSERT_EQ(item->icon_->width, golden->width);
    ASSERT_EQ(item->icon_->height, golden->height);
    // A byte-for-byte comparison of the whole title image, app icon included when the case asks
    // for it.
    EXPECT_TRUE(item->icon_->rgba == golden->pixels) << "differs from the golden";
  }
}

}  // namespace
