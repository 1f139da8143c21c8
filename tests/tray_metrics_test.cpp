/*
 * Tests for the tray's metric formatting: turning one metric of a system snapshot into optional
 * text, scaling a byte rate, joining texts into a title, and laying the title out as text runs,
 * battery glyphs and network stacks. Each test copies the snapshot from sample_snapshot, changes
 * it per case, and compares the result with an exact expected string or part list. Expected titles
 * rely on the " | " separator that tray_with sets.
 */
#include "tray_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace orvanite::models;
using namespace orvanite::tray;
using M = TrayMetric;

namespace {

// Values are picked to probe rounding: 57.5 gives "58%", 6.5 gives "CPU 7%" and 2.5 gives "RAM
// 3%", while 44.5 gives "C44" and 45.5 gives "G46" under the temperature rounding. The lower-case
// "cpu" sensor at 99 never shows in the CPU text.
SystemSnapshot sample_snapshot() {
  SystemSnapshot s;
  s.host.battery.chargePercent = 57.5;
  s.host.battery.healthPercent = 91.2;
  s.host.battery.isCharging = true;
  s.host.fans.resize(2);
  s.host.fans[0].currentRpm = 1200;
  s.host.fans[1].currentRpm = 900;
  s.host.temperatures = {TempSensor{"Tp01", "P-core", "CPU", 44.5},
                         TempSensor{"Tp02", "E-core", "CPU", 41.0},
                         TempSensor{"Tg0f", "GPU", "GPU", 45.5},
                         TempSensor{"Tcpu", "lower", "cpu", 99.0}};
  s.host.cpuLoad.percent = 6.5;
  s.host.gpuLoad = GpuLoadInfo{12.4};
  s.host.memory.percent = 2.5;
  s.host.storage.percent = 71.49;
  s.host.network = NetworkInfo{12'345'678, 1500};
  // The first device has no battery, so DeviceCharge expects "80%" from the mouse and not 20 from
  // the buds; cutting the list to that first device gives no text.
  AppleDevice no_battery;
  AppleDevice mouse;
  mouse.battery = BatteryInfo{};
  mouse.battery->chargePercent = 80.4;
  AppleDevice buds;
  buds.battery = BatteryInfo{};
  buds.battery->chargePercent = 20;
  s.devices = {no_battery, mouse, buds};
  return s;
}

// Starts from the defaults so that only metrics, separator and icon visibility differ between
// cases.
TraySettings tray_with(std::vector<M> metrics, bool show_icon = true) {
  TraySettings t = TraySettings::default_();
  t.metrics = std::move(metrics);
  t.separator = " | ";
  t.showIcon = show_icon;
  return t;
}

}  // namespace

TEST(MetricText, EveryMetricFromOneSnapshot) {
  struct Case {
    M metric;
    TemperatureUnit unit;
    // Changes a fresh snapshot before formatting; a text of nullopt means the metric should yield
    // no text at all.
    std::function<void(SystemSnapshot&)> change;
    std::optional<std::string> text;
  };
  const auto C = TemperatureUnit::Celsius;
  const auto F = TemperatureUnit::Fahrenheit;
  const auto same = [](SystemSnapshot&) {};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Charge text rounds halves away from zero (-0.5 gives "-1%"), shows NaN as "0%", caps huge
  // values at the int maximum, and does not clamp 100.4 upward of 100 but simply rounds it.
  const Case cases[] = {
      {M::MacCharge, C, same, "58%"},
      {M::MacCharge, C, [](auto& s) { s.host.battery.chargePercent = -0.5; }, "-1%"},
      {M::MacCharge, C, [&](auto& s) { s.host.battery.chargePercent = nan; }, "0%"},
      {M::MacCharge, C, [](auto& s) { s.host.battery.chargePercent = 1e12; }, "2147483647%"},
      {M::MacCharge, C, [](auto& s) { s.host.battery.chargePercent = 100.4; }, "100%"},
      {M::MacCharge, C, [](auto& s) { s.host.battery.chargePercent.reset(); }, std::nullopt},
      {M::MacHealth, C, same, "H91%"},
      {M::MacHealth, C, [](auto& s) { s.host.battery.healthPercent.reset(); }, std::nullopt},
      {M::FanRpm, C, same, "1200rpm"},
      {M::FanRpm, C, [](auto& s) { for (auto& f : s.host.fans) f.currentRpm = 0; }, std::nullopt},
      {M::FanRpm, C, [](auto& s) { s.host.fans.clear(); }, std::nullopt},
      // Fixed(0): exact halves go to the even digit; the lower-case group is not "CPU".
      {M::CpuTemp, C, same, "C44\u00B0C"},
      {M::GpuTemp, C, same, "G46\u00B0C"},
      {M::GpuTemp, F, [](auto& s) { s.host.temperatures[2].celsius = 45; }, "G113\u00B0F"},
      {M::CpuTemp, C, [&](auto& s) { s.host.temperatures[0].celsius = nan; }, "C41\u00B0C"},
      {M::CpuTemp, C, [](auto& s) { s.host.temperatures.resize(2); s.host.temperatures[0].group = "GPU";
         s.host.temperatures[1].group = "gpu"; }, std::nullopt},
      {M::DeviceCharge, C, same, "80%"},
      {M::DeviceCharge, C, [](auto& s) { s.devices.resize(1); }, std::nullopt},
      // Whole: halves away from zero.
      {M::CpuLoad, C, same, "CPU 7%"},
      {M::GpuLoad, C, same, "GPU 12%"},
      {M::GpuLoad, C, [](auto& s) { s.host.gpuLoad.reset(); }, std::nullopt},
      {M::Memory, C, same, "RAM 3%"},
      {M::Storage, C, same, "SSD 71%"},
      {M::Network, C, same, "\u2191 1.5 KB/s\n\u2193 12 MB/s"},
  };
  // A new snapshot per case keeps one case's change from leaking into the next.
  for (const auto& c : cases) {
    SystemSnapshot s = sample_snapshot();
    c.change(s);
    // On failure the message names the metric by indexing TRAY_METRIC_NAMES with its enum value.
    EXPECT_EQ(metric_text(c.metric, s, c.unit), c.text)
        << TRAY_METRIC_NAMES[size_t(c.metric)] << " expected " << c.text.value_or("none");
  }
}

TEST(FormatBpsTray, ScalesDecimallyBeforeRounding) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double bps;
    const char* text;
  } cases[] = {
      {0, "0.0 B/s"},           {std::nan(""), "0.0 B/s"}, {inf, "0.0 B/s"},
      {-inf, "0.0 B/s"},        {-5, "0.0 B/s"},           {9.96, "10.0 B/s"},
      {999.6, "1000 B/s"},      {1000, "1.0 KB/s"},        {1500, "1.5 KB/s"},
      {1024, "1.0 KB/s"},       {9'960, "10.0 KB/s"},      {10'500, "10 KB/s"},
      {12'345'678, "12 MB/s"},  {999'999'999, "1000 MB/s"}, {1e9, "1.0 GB/s"},
      {2.5e12, "2500 GB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bps_tray(c.bps), c.text) << c.bps;
}

TEST(FormatTitle, JoinsPresentTextsWithTheSeparator) {
  const SystemSnapshot s = sample_snapshot();
  // No metrics gives an empty title, not a lone separator.
  EXPECT_EQ(format_title(s, tray_with({})), "");
  EXPECT_EQ(format_title(s, tray_with({M::FanRpm, M::MacCharge, M::CpuLoad})),
            "1200rpm | 58% | CPU 7%");
  // A repeated metric is drawn each time it is listed.
  EXPECT_EQ(format_title(s, tray_with({M::CpuLoad, M::CpuLoad})), "CPU 7% | CPU 7%");
  // The network text keeps its embedded newline inside the joined title.
  EXPECT_EQ(format_title(s, tray_with({M::Network, M::Memory})),
            "\u2191 1.5 KB/s\n\u2193 12 MB/s | RAM 3%");

  // A default BatteryInfo leaves charge and health absent; absent metrics are dropped without
  // leaving doubled separators, so an all-absent list gives "".
  SystemSnapshot bare = s;
  bare.host.battery = BatteryInfo{};
  bare.host.gpuLoad.reset();
  EXPECT_EQ(format_title(bare, tray_with({M::MacCharge, M::MacHealth, M::GpuLoad})), "");
  EXPECT_EQ(format_title(bare, tray_with({M::MacHealth, M::Memory, M::GpuLoad})), "RAM 3%");
}

// A settings file edited by hand can hold any separator; saves cut it, and the
// title never draws more of it than a save would keep.
TEST(FormatTitle, DrawsNoMoreOfTheSeparatorThanASaveKeeps) {
  const SystemSnapshot s = sample_snapshot();
  TraySettings tray = tray_with({M::FanRpm, M::CpuLoad});
  tray.separator = " \u00b7 " + std::string(200000, '-');
  // Drawing the title and the layout both use this shortened separator, not the full 200000
  // dashes.
  const std::string kept = " \u00b7 " + std::string(13, '-');
  EXPECT_EQ(format_title(s, tray), "1200rpm" + kept + "CPU 7%");
  // Without a charge metric there is no glyph, so the whole title is one text part.
  EXPECT_EQ(tray_metric_layout(s, tray, 0.0f),
            std::vector<TrayIconPart>{TrayIconPart{TrayIconPart::Text{"1200rpm" + kept + "CPU 7%"}}});
}

TEST(TrayMetricLayout, SplitsTextRunsAroundGlyphsAndStacks) {
  using Text = TrayIconPart::Text;
  using Battery = TrayIconPart::Battery;
  using Net = TrayIconPart::NetworkStack;
  const SystemSnapshot s = sample_snapshot();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // anim_width becomes the first Battery field; negative or NaN widths become 0.
  const struct {
    const char* name;
    std::vector<M> metrics;
    bool show_icon;
    float anim_width;
    std::function<void(SystemSnapshot&)> change;
    std::vector<TrayIconPart> parts;
  } cases[] = {
      {"empty", {}, true, 0, [](auto&) {}, {}},
      {"glyph between texts",
       {M::FanRpm, M::MacCharge, M::CpuLoad}, true, 0, [](auto&) {},
       {Text{"1200rpm"}, Battery{0, 58, true}, Text{"CPU 7%"}}},
      {"adjacent texts join",
       {M::FanRpm, M::CpuLoad, M::MacCharge}, true, 12.5f, [](auto&) {},
       {Text{"1200rpm | CPU 7%"}, Battery{12.5f, 58, true}}},
      {"charge as text without the icon",
       {M::FanRpm, M::MacCharge, M::CpuLoad}, false, 0, [](auto&) {},
       {Text{"1200rpm | 58% | CPU 7%"}}},
      {"no charge, no glyph and no text",
       {M::MacCharge, M::MacHealth, M::Memory}, true, 0,
       [](auto& s) { s.host.battery.chargePercent.reset(); s.host.battery.healthPercent.reset(); },
       {Text{"RAM 3%"}}},
      {"glyph percent clamps, text does not",
       {M::MacCharge}, true, -4, [](auto& s) { s.host.battery.chargePercent = 130; s.host.battery.isCharging = false; },
       {Battery{0, 100, false}}},
      {"negative charge", {M::MacCharge}, true, 0,
       [](auto& s) { s.host.battery.chargePercent = -3; }, {Battery{0, 0, true}}},
      {"not-a-number charge and width", {M::MacCharge}, true, std::nanf(""),
       [&](auto& s) { s.host.battery.chargePercent = nan; }, {Battery{0, 0, true}}},
      {"network splits runs",
       {M::Memory, M::Network, M::Storage, M::DeviceCharge}, true, 0, [](auto&) {},
       {Text{"RAM 3%"}, Net{"1.5 KB/s", "12 MB/s"}, Text{"SSD 71% | 80%"}}},
      {"network stack even without the icon",
       {M::Network}, false, 0, [](auto&) {}, {Net{"1.5 KB/s", "12 MB/s"}}},
  };
  // Each case lays out its own copy of the shared snapshot.
  for (const auto& c : cases) {
    SystemSnapshot snap = s;
    c.change(snap);
    EXPECT_EQ(tray_metric_layout(snap, tray_with(c.metrics, c.show_icon), c.anim_width), c.parts)
        << c.name;
  }
  // The text form of an over-range charge stays unclamped, unlike the glyph in the case above.
  SystemSnapshot over = s;
  over.host.battery.chargePercent = 130;
  EXPECT_EQ(format_title(over, tray_with({M::MacCharge})), "130%");
}
