// Cost of one full title image: battery glyph, network stack and two text runs,
// with the fonts matched and loaded inside every render, as the menu-bar item does.
#include <benchmark/benchmark.h>
#include <fontconfig/fontconfig.h>

#include "tray.h"

using namespace orvanite;

namespace {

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
  t.metrics = {M::FanRpm, M::CpuTemp, M::MacCharge, M::Network, M::CpuLoad, M::Memory};
  return t;
}

void BM_RenderTitle(benchmark::State& state) {
  const auto snap = snapshot();
  const auto tray = settings();
  for (auto _ : state) {
    const auto parts = tray::tray_metric_layout(snap, tray, 0.0f);
    auto image = tray::render_title_image(parts, tray, nullptr);
    if (!image) state.SkipWithError("no title font");
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_RenderTitle)->Unit(benchmark::kMicrosecond);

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
  const auto parts = tray::tray_metric_layout(snap, tray, 0.0f);
  const auto regular = tray::load_font_weight("system", 400);
  const auto bold = tray::load_font_weight("system", 600);
  for (auto _ : state) {
    auto image = tray::compose_title(parts, tray, *regular, *bold);
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_ComposeWithLoadedFonts)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  FcFini();
  return 0;
}
