// Cost of one full title image: battery glyph, network stack and two text runs,
// with the fonts matched and loaded inside every render, as the menu-bar item does;
// and of a whole refresh of the item, drawn or skipped because the look is unchanged.
#include <benchmark/benchmark.h>
#include <fontconfig/fontconfig.h>

#include "tray_delivery.h"
#include "tray_metrics.h"
#include "tray_title_image.h"

using namespace orvanite;

namespace {

// A fixed snapshot that gives a value to each metric the settings below show: battery charging at
// 57.4 %, two fans, one CPU temperature sensor, CPU load, memory and network rates.
models::SystemSnapshot snapshot() {
  models::SystemSnapshot s;
  s.host.battery.chargePercent = 57.4;
  s.host.battery.isCharging = true;
  s.host.fans.resize(2);
  s.host.fans[0].currentRpm = 1200;
  s.host.fans[1].currentRpm = 1850;
  s.host.temperatures = {models::TempSensor{"Tp01", "P-core", "CPU", 47.2}};
  s.host.cpuLoad.percent = 6.5;
  s.host.memory.percent = 61.2;
  s.host.network = models::NetworkInfo{12'345'678, 1500};
  return s;
}

models::TraySettings settings() {
  models::TraySettings t = models::TraySettings::default_();
  using M = models::TrayMetric;
  // Six metrics replace the default list, so the title carries a part of each of these kinds.
  t.metrics = {M::FanRpm, M::CpuTemp, M::MacCharge, M::Network, M::CpuLoad, M::Memory};
  return t;
}

void BM_RenderTitle(benchmark::State& state) {
  const auto snap = snapshot();
  const auto tray = settings();
  for (auto _ : state) {
    // The layout is rebuilt on every iteration, so its cost is counted too. The 0.0f argument is
    // passed as it stands.
    const auto parts = tray::tray_metric_layout(snap, tray, 0.0f);
    auto image = tray::render_title_image(parts, tray, nullptr);
    // A result that tests false means no title font was found. The benchmark then reports an error
    // instead of timing a failed render.
    if (!image) state.SkipWithError("no title font");
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_RenderTitle)->Unit(benchmark::kMicrosecond);

// Times the matching and loading of the regular (400) and bold (600) weights alone, the part of a
// full render spent on fonts.
void BM_LoadTitleFonts(benchmark::State& state) {
  for (auto _ : state) {
    auto regular = tray::load_font_weight("system", 400);
    auto bold = tray::load_font_weight("system", 600);
    benchmark::DoNotOptimize(regular);
    benchmark::DoNotOptimize(bold);
  }
}
BENCHMARK(BM_LoadTitleFonts)->Unit(benchmark::kMicrosecond);

void BM_ComposeWithLoadedFonts(benchmark::State& state) {
  const auto snap = snapshot();
  const auto tray = settings();
  // The layout and both fonts are prepared once outside the loop, so only composing is timed. Set
  // beside the full render, this shows what loading fonts inside the render costs.
  const auto parts = tray::tray_metric_layout(snap, tray, 0.0f);
  const auto regular = tray::load_font_weight("system", 400);
  const auto bold = tray::load_font_weight("system", 600);
  for (auto _ : state) {
    auto image = tray::compose_title(parts, tray, *regular, *bold);
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_ComposeWithLoadedFonts)->Unit(benchmark::kMicrosecond);

// Only what a refresh touches: no windows, the item, the emitted title.
class BenchApp : public framework::AppHandle {
 public:
  framework::Window* get_window(std::string_view) override { return nullptr; }
  Status emit(std::string_view, const framework::Json&) override { return ok_status(); }
  Status run_on_main_thread(std::function<void()>) override { return err("unused"); }
  Result<std::optional<framework::Monitor>> monitor_from_point(double, double) override {
    return std::optional<framework::Monitor>();
  }
  Result<std::optional<framework::Monitor>> primary_monitor() override {
    return std::optional<framework::Monitor>();
  }
  Result<std::shared_ptr<framework::TrayItem>> create_tray(framework::TrayConfig) override {
    return err("unused");
  }
  Status set_activation_policy(framework::ActivationPolicy) override { return ok_status(); }
  void exit(int) override {}
  void restart() override {}
  const std::string& package_version() const override { return version_; }
  const std::optional<framework::RgbaImage>& default_window_icon() const override { return icon_; }
  std::filesystem::path app_data_dir() const override { return {}; }
  framework::StateRegistry& states() const override { return states_; }

 private:
  std::string version_ = "0";
  // A 32 × 32 RGBA buffer (4,096 bytes, each set to 255) gives the app a default window icon.
  std::optional<framework::RgbaImage> icon_ =
      framework::RgbaImage{std::vector<uint8_t>(32 * 32 * 4, 255), 32, 32};
  mutable framework::StateRegistry states_;
};

class NullItem : public framework::TrayItem {
 public:
  // Every item call succeeds with no effect, so a refresh's time is only the drawing and the look
  // comparison.
  Status set_title(std::string_view) override { return ok_status(); }
  Status set_icon(std::optional<framework::RgbaImage>) override { return ok_status(); }
  Status set_icon_as_template(bool) override { return ok_status(); }
  Status set_tooltip(std::string_view) override { return ok_status(); }
  void remove() override {}
};

// forget_look: empty the remembered key before each refresh, so every one draws.
void refresh_loop(benchmark::State& state, bool forget_look) {
  BenchApp app;
  // The item is registered as a HeldTray state, which the refresh finds through the app's state
  // registry.
  app.manage(std::make_shared<tray::HeldTray>(tray::HeldTray{std::make_shared<NullItem>()}));
  auto tray_state = std::make_shared<tray::TrayState>();
  tray_state->last_charging = true;  // no charging flip, so no animation
  app.manage(tray_state);
  models::AppSettings settings = models::AppSettings::default_();
  // ::settings names the function above, because the local variable settings hides it in this
  // scope.
  settings.tray = ::settings();
  const auto snap = snapshot();
  for (auto _ : state) {
    if (forget_look) {
      // Takes the same mutex that guards last_key during a refresh, so clearing the key follows
      // the state's locking rule.
      std::lock_guard lock(tray_state->last_key_mutex);
      tray_state->last_key.clear();
    }
    // When the key is left in place, every pass after the first finds the same look and skips
    // drawing.
    tray::refresh_tray_title(app, snap, settings);
  }
}

void BM_RefreshDrawn(benchmark::State& state) { refresh_loop(state, true); }
BENCHMARK(BM_RefreshDrawn)->Unit(benchmark::kMicrosecond);

// The common case on every poll.
void BM_RefreshUnchanged(benchmark::State& state) { refresh_loop(state, false); }
BENCHMARK(BM_RefreshUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Releases fontconfig's shared configuration once every benchmark has finished rendering.
  FcFini();
  return 0;
}
