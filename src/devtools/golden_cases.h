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

}  // namespace orvanite::devtools
