// Sizes of the Mac battery glyph.
#pragma once

#include <cstdint>

#include "models.h"
#include "tray_text.h"

namespace orvanite::tray {

struct BatteryStyle {
  uint32_t icon_pt = 18;   // 14..28
  uint32_t digit_pt = 0;   // 0 is automatic, else 8..20
  models::BatteryDigitColor colour = models::BatteryDigitColor::Auto;
  bool show_percent = true;
};

// Every size of one glyph, in pixels.
struct BatteryGeometry {
  float k = 0;
  int32_t bh = 0;
  int32_t stroke = 0;
  int32_t radius = 0;
  int32_t r = 0;
  int32_t unit = 0;
  int32_t inset = 0;
  int32_t top = 0;
  int32_t bolt_h = 0;
  int32_t bolt_w = 0;
  int32_t pad = 0;
  int32_t min_w = 0;
  int32_t cap = 0;
  int32_t bw = 0;
  int32_t nub_w = 0;
  int32_t nub_h = 0;
  int32_t nub_x = 0;
  int32_t nub_y = 0;
  int32_t nub_radius = 0;
  int32_t canvas_w = 0;
  int32_t canvas_h = 0;
  float fill = 0;  // fraction of the body the charge fills
};

// `text_w` is the digit block's width, used only when the percent is shown.
BatteryGeometry battery_geometry(const TrayIconPart::Battery& part, uint32_t h_px,
                                 const BatteryStyle& style, int32_t text_w);

float digit_px(uint32_t digit_pt, uint32_t h_px, uint32_t icon_pt);

// Width of the digit block of "0".."100" at `px`, from the advances alone.
int32_t digit_text_width(const Font& font, uint8_t percent, float px);

float natural_body_width(const TrayIconPart::Battery& part, const Font& font, uint32_t h_px,
                         const BatteryStyle& style);

// The same for a digit block `text_w` wide.
float natural_body_width_for_text(const TrayIconPart::Battery& part, uint32_t h_px,
                                  const BatteryStyle& style, int32_t text_w);

}  // namespace orvanite::tray
