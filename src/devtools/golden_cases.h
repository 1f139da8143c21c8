// The golden title images: what each shows and how it is drawn. The generator
// tool writes them; the tests compare against them pixel for pixel.
#pragma once

#include <string>
#include <vector>

#include "tray_battery.h"
#include "tray_battery_paint.h"
#include "tray_network.h"
#include "tray_text.h"

namespace orvanite::devtools {

// Pinned font files, so the images do not depend on the font configuration.
inline constexpr const char* GOLDEN_REGULAR_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* GOLDEN_BOLD_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

struct GoldenBattery {
  const char* file;
  tray::TrayIconPart::Battery part;
  tray::BatteryStyle style;
};

inline std::vector<GoldenBattery> golden_batteries() {
  using C = models::BatteryDigitColor;
  return {
      {"battery_57.png", {0, 57, false}, {18, 0, C::Auto, true}},
      {"battery_57_charging.png", {0, 57, true}, {18, 0, C::Auto, true}},
      {"battery_0.png", {0, 0, false}, {18, 0, C::Auto, true}},
      {"battery_100_charging.png", {0, 100, true}, {18, 0, C::Auto, true}},
      {"battery_57_light.png", {0, 57, false}, {18, 0, C::Light, true}},
      {"battery_57_hidden.png", {0, 57, false}, {18, 0, C::Auto, false}},
      {"battery_57_hidden_charging.png", {0, 57, true}, {18, 0, C::Auto, false}},
      {"battery_0_hidden.png", {0, 0, false}, {18, 0, C::Auto, false}},
      {"battery_100_hidden_28pt.png", {0, 100, false}, {28, 0, C::Auto, false}},
  };
}

inline constexpr uint32_t GOLDEN_H_PX = 36;

inline tray::Image draw_golden_battery(const GoldenBattery& g, const tray::Font& regular) {
  const uint32_t h_px = g.style.icon_pt > 18 ? 2 * g.style.icon_pt : GOLDEN_H_PX;
  return tray::paint_battery(g.part, regular, h_px, g.style);
}

struct GoldenNetwork {
  const char* file;
  const char* up;
  const char* down;
};

inline std::vector<GoldenNetwork> golden_networks() {
  return {
      {"network_stack.png", "1.5 KB/s", "12 MB/s"},
      {"network_stack_idle.png", "0.0 B/s", "0.0 B/s"},
  };
}

inline tray::Image draw_golden_network(const GoldenNetwork& g, const tray::Font& bold) {
  return tray::rasterize_network_stack(bold, g.up, g.down, GOLDEN_H_PX, 24.0f);
}

// Whole titles as the menu-bar item gets them, from a snapshot and settings.
// The family names the pinned fonts, which the matcher also picks.
struct GoldenTitle {
  const char* file;
  models::SystemSnapshot snapshot;
  models::AppSettings settings;
  bool with_app_icon;
};

inline models::SystemSnapshot golden_title_snapshot() {
  models::SystemSnapshot s;
  s.host.battery.chargePercent = 57.4;
  s.host.battery.isCharging = true;
  s.host.fans = {models::FanInfo{0, "Left", 1200, 1200, 6000, std::nullopt, models::FanMode::Auto},
                 models::FanInfo{1, "Right", 1850, 1200, 6000, std::nullopt, models::FanMode::Auto}};
  s.host.temperatures = {models::TempSensor{"Tp01", "P-core", "CPU", 47.2}};
  s.host.cpuLoad.percent = 6.5;
  s.host.memory.percent = 61.2;
  s.host.network = models::NetworkInfo{12'345'678, 1500};
  return s;
}

inline std::vector<GoldenTitle> golden_titles() {
  using M = models::TrayMetric;
  models::AppSettings full = models::AppSettings::default_();
  full.tray.fontFamily = "DejaVu Sans";
  full.tray.separator = " ";
  full.tray.metrics = {M::FanRpm, M::MacCharge, M::Network, M::CpuLoad};
  full.tray.showAppIcon = true;

  models::AppSettings text = models::AppSettings::default_();
  text.tray.fontFamily = "DejaVu Sans";
  text.tray.fontSizePt = 14;
  text.tray.separator = " | ";
  text.tray.metrics = {M::CpuLoad, M::Memory, M::CpuTemp};
  text.tray.showAppIcon = false;

  return {
      {"title_full.png", golden_title_snapshot(), full, true},
      {"title_text.png", golden_title_snapshot(), text, false},
  };
}

// A 32 x 32 app icon: an opaque ring with a translucent centre, so scaling
// shows in both colour and alpha.
inline tray::Image golden_app_icon() {
  tray::Image icon(32, 32);
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      const int dx = int(x) * 2 - 31;
      const int dy = int(y) * 2 - 31;
      const int d2 = dx * dx + dy * dy;
      uint8_t* p = &icon.pixels[(size_t(y) * 32 + x) * 4];
      if (d2 <= 31 * 31 && d2 >= 22 * 22) {
        p[0] = uint8_t(8 * x);
        p[1] = uint8_t(8 * y);
        p[2] = 200;
        p[3] = 255;
      } else if (d2 < 22 * 22) {
        p[0] = p[1] = p[2] = 40;
        p[3] = 96;
      }
    }
  }
  return icon;
}

}  // namespace orvanite::devtools
