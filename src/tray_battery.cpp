/*
 * Derives every pixel size of the battery glyph from the icon point size, the title height and the
 * width of the digit block, and measures the body widths the charging animation moves between.
 * battery_geometry scales fixed proportions by k, which is two pixels per point relative to an 18
 * pt icon. It puts a floor under most sizes so that small icons stay legible. natural_body_width
 * measures the digits with the font and passes that width to natural_body_width_for_text, which
 * reuses the geometry with the animation width cleared.
 */
#include "tray_battery.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace orvanite::tray {

namespace {

int32_t round_px(float v) { return int32_t(std::round(v)); }

}  // namespace

BatteryGeometry battery_geometry(const TrayIconPart::Battery& part, uint32_t h_px,
                                 const BatteryStyle& style, int32_t text_w) {
  BatteryGeometry g;
  // k is 2.0 at 18 pt and about 3.11 at 28 pt, so bh comes to max(round(22), 10) = 22 at 18 pt and
  // to 34 at 28 pt.
  const float k = float(style.icon_pt) * 2.0f / 18.0f;
  g.k = k;
  g.bh = std::max(round_px(11.0f * k), 10);
  g.stroke = std::max(round_px(0.042f * float(g.bh)), 1);
  g.radius = std::max(round_px(0.12f * float(g.bh)), 2);
  // r is the radius clamped to half the body height, the same clamp the painter's corner_radius
  // applies.
  g.r = std::max(std::min(g.bh / 2, g.radius), 0);
  g.unit = std::max(round_px(k), 1);
  g.inset = std::clamp(round_px(k), 1, 3);
  // Centres the body vertically; a canvas shorter than the body pins it to the top rather than
  // letting it go negative.
  g.top = std::max((int32_t(h_px) - g.bh) / 2, 0);
  g.bolt_h = std::max(round_px(1.25f * float(g.bh)), 12);
  g.bolt_w = std::max(round_px(0.617647f * float(g.bolt_h)), 7);

  // Digits plus bolt get wider padding and a larger cap: at 18 pt, pad is 8 and cap is 76, instead
  // of 2 and 62.
  const bool wide = style.show_percent && part.charging;
  g.pad = wide ? round_px(4.0f * k) : round_px(k);
  g.min_w = std::max(round_px(2.0f * float(g.bh)), 22);
  g.cap = wide ? round_px(38.0f * k) : round_px(31.0f * k);

  int32_t content = 0;
  if (style.show_percent) {
    // With the percent shown, a charging body holds the digits and then the bolt, one unit apart;
    // without the percent it holds only the bolt, and only while charging.
    content = text_w + (part.charging ? g.bolt_w + g.unit : 0);
  } else {
    content = part.charging ? g.bolt_w : 0;
  }
  // A running animation sets the width outright, ignoring the cap and the minimum. Example at 18
  // pt, not charging, text_w 14: stroke is 1 and pad is 2, so 14 + 2*3 = 20, which is raised to
  // min_w 44.
  if (part.anim_width > 0.0f) {
    g.bw = round_px(part.anim_width);
  } else {
    g.bw = std::min(std::max(g.min_w, content + 2 * (g.pad + g.stroke)), g.cap);
  }

  // The nub sits one unit right of the body; the canvas spans the body, that gap and the nub.
  g.nub_w = std::max(round_px(0.065f * float(g.bw)), 2);
  g.nub_h = std::max(round_px(0.33f * float(g.bh)), 3);
  g.nub_x = g.bw + g.unit;
  g.nub_y = g.top + (g.bh - g.nub_h) / 2;
  g.nub_radius = std::max(round_px(0.45f * float(g.nub_h)), 1);
  g.canvas_w = std::max(g.bw + g.unit + g.nub_w, 1);
  g.canvas_h = std::max(int32_t(h_px), 1);
  // A percent above 100 saturates the fill at 1.
  g.fill = std::min(float(part.percent) / 100.0f, 1.0f);
  return g;
}

// An explicit digit_pt scales by s and clamps: 10 pt at h 36 gives 20. Automatic sizing starts
// from the body height: h 36 with icon 18 gives s 2 and ki 2, so 22 * 0.78 = 17.16, which lies
// within 8..22.
float digit_px(uint32_t digit_pt, uint32_t h_px, uint32_t icon_pt) {
  const float s = std::max(float(h_px) / 18.0f, 1.0f);
  if (digit_pt > 0) return std::clamp(s * float(digit_pt), 10.0f, 14.0f * s);
  const float ki = float(std::clamp<uint32_t>(icon_pt, 14, 28)) * 2.0f / 18.0f;
  const float px = std::max(11.0f * ki, 10.0f) * 0.78f * std::max(s / std::max(ki, 1.0f), 1.0f);
  return std::clamp(px, 8.0f, 11.0f * s);
}

int32_t digit_text_width(const Font& font, uint8_t percent, float px) {
  float pen = 0.0f;
  for (char c : std::to_string(percent)) {
    pen += font.advance_width(font.lookup_glyph_index(char32_t(c)), px);
  }
  // Sums advances the same way digit_block walks its pen, so measured and painted widths agree,
  // then rounds up to at least 1.
  return std::max(int32_t(std::ceil(pen)), 1);
}

float natural_body_width(const TrayIconPart::Battery& part, const Font& font, uint32_t h_px,
                         const BatteryStyle& style) {
  const int32_t text_w =
      style.show_percent
          ? digit_text_width(font, part.percent, digit_px(style.digit_pt, h_px, style.icon_pt))
          : 0;
  return natural_body_width_for_text(part, h_px, style, text_w);
}

float natural_body_width_for_text(const TrayIconPart::Battery& part, uint32_t h_px,
                                  const BatteryStyle& style, int32_t text_w) {
  TrayIconPart::Battery steady = part;
  // Clears the animation width so the result is the settled width, not the current frame.
  steady.anim_width = 0.0f;
  const BatteryGeometry g = battery_geometry(steady, h_px, style, text_w);
  // Outside the charging-with-percent case, the steady body width is the answer.
  if (!(style.show_percent && part.charging)) return float(g.bw);

  // The animation measures the charging body with more room between digits
  // and bolt than the painter leaves, and a wider cap.
  const int32_t pad4 = round_px(4.0f * g.k);
  // Example at 18 pt with text_w 14: stroke 1, pad4 8, bolt_h round(27.5) = 28 and bolt_w 17, so
  // 14 + 18 + 17 + 8 = 57, under the cap of 88.
  const int32_t width =
      std::max(g.min_w, text_w + 2 * (g.stroke + pad4) + g.bolt_w + std::max(pad4, 4));
  return float(std::min(width, round_px(44.0f * g.k)));
}

}  // namespace orvanite::tray
