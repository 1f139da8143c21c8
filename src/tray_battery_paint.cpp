/*
 * Paints the battery glyph into an RGBA canvas from the sizes battery_geometry gives.
 * paint_battery chooses one of two looks. With the percent shown, it draws a translucent body, an
 * opaque charge fill and a nub, then the digits and a charging bolt through
 * blit_coverage_contrast, which darkens or punches out pixels. Without the percent, it draws an
 * outlined body whose ink darkens with the charge, an inset fill, the nub and a centred bolt.
 * Pixels go through pixel_at, which drops anything off the canvas, and paint, which overwrites
 * opaque colours and blends translucent ones.
 */
#include "tray_battery_paint.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace orvanite::tray {

namespace {

using models::BatteryDigitColor;

constexpr Rgba BLACK{0, 0, 0, 255};

int32_t round_px(float v) { return int32_t(std::round(v)); }

uint8_t* pixel_at(std::vector<uint8_t>& canvas, int32_t cw, int32_t ch, int32_t x, int32_t y) {
  if (x < 0 || y < 0 || x >= cw || y >= ch) return nullptr;
  // Four bytes per pixel, row-major; a null return for off-canvas coordinates lets callers draw
  // past the edges freely.
  return &canvas[(size_t(y) * size_t(cw) + size_t(x)) * 4];
}

// Source-over of a straight-alpha colour with alpha 1..254, in integers.
void blend(uint8_t* p, Rgba src) {
  // The result alpha o is A plus the old alpha scaled by (255-A), rounded; each channel is the
  // alpha-weighted sum divided by o, with +o/2 for rounding. Example: alpha 72 over an empty pixel
  // gives m 0, o 72, and the source colour unchanged.
  const int32_t A = src.a;
  const int32_t m = int32_t(p[3]) * (255 - A);
  const int32_t o = A + (m + 127) / 255;
  const int32_t s[3] = {src.r, src.g, src.b};
  for (int i = 0; i < 3; ++i) {
    p[i] = o == 0 ? 0 : uint8_t((s[i] * A + (m * p[i]) / 255 + o / 2) / o);
  }
  p[3] = uint8_t(o);
}

void paint(uint8_t* p, Rgba colour) {
  // Alpha 0 does nothing and 255 overwrites, which keeps blend within its 1..254 range.
  if (colour.a == 0) return;
  if (colour.a == 255) {
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
    p[3] = 255;
    return;
  }
  blend(p, colour);
}

// True when (j, i) of a w x h rectangle falls outside one of its rounded
// corners. The right corners are square unless `round_right`.
bool outside_corner(int32_t j, int32_t i, int32_t w, int32_t h, int32_t rr, bool round_right) {
  // Each corner is a circle centred rr pixels in from its edges; the far centres sit at w-rr-1 and
  // h-rr-1 because indices end at w-1. A point is outside when it lies farther than rr from its
  // centre.
  if (rr <= 0) return false;
  int32_t cx = 0;
  int32_t cy = 0;
  if (j < rr && i < rr) {
    cx = rr;
    cy = rr;
  } else if (round_right && j >= w - rr && i < rr) {
    cx = w - rr - 1;
    cy = rr;
  } else if (j < rr && i >= h - rr) {
    cx = rr;
    cy = h - rr - 1;
  } else if (round_right && j >= w - rr && i >= h - rr) {
    cx = w - rr - 1;
    cy = h - rr - 1;
  } else {
    return false;
  }
  const int32_t dx = j - cx;
  const int32_t dy = i - cy;
  return dx * dx + dy * dy > rr * rr;
}

int32_t corner_radius(int32_t h, int32_t radius) { return std::max(std::min(h / 2, radius), 0); }

// Opaque fill of the charge, overwriting. A partial fill has a square right edge.
void rounded_fill(std::vector<uint8_t>& canvas, int32_t cw, int32_t ch, int32_t x, int32_t y,
                  int32_t full_w, int32_t h, int32_t filled, int32_t radius) {
  // The painted run is clipped to the body width, and full is passed as round_right, so the right
  // corners round only once the charge fills the body.
  const int32_t painted = std::min(filled, full_w);
  const bool full = filled >= full_w;
  const int32_t rr = corner_radius(h, radius);
  for (int32_t i = 0; i < h; ++i) {
    for (int32_t j = 0; j < painted; ++j) {
      if (outside_corner(j, i, painted, h, rr, full)) continue;
      if (uint8_t* p = pixel_at(canvas, cw, ch, x + j, y + i)) paint(p, BLACK);
    }
  }
}

struct DigitBlock {
  std::vector<GlyphBox> boxes;
  int32_t text_w = 1;
  int32_t text_h = 1;
};

// Rasterizes each digit and places its box at the pen plus xmin. It records each glyph's top (ymin
// + height) so that the block spans from the highest top to the deepest descender. Example: tops
// of 12 and 10 with ymin 0 give top 12 and boxes at y 0 and 2.
DigitBlock digit_block(const Font& font, uint8_t percent, float px) {
  DigitBlock block;
  std::vector<int32_t> glyph_tops;
  float pen = 0.0f;
  int32_t top = 0;
  int32_t descent = 0;
  for (char c : std::to_string(percent)) {
    RasterizedGlyph g = font.rasterize_indexed(font.lookup_glyph_index(char32_t(c)), px);
    GlyphBox box;
    box.x = round_px(pen + float(g.metrics.xmin));
    box.width = g.metrics.width;
    box.height = g.metrics.height;
    box.coverage = std::move(g.coverage);
    pen += g.metrics.advance_width;
    const int32_t glyph_top = g.metrics.ymin + int32_t(g.metrics.height);
    top = std::max(top, glyph_top);
    descent = std::max(descent, -g.metrics.ymin);
    glyph_tops.push_back(glyph_top);
    block.boxes.push_back(std::move(box));
  }
  // The width comes from the summed advances, as in digit_text_width, so the body sized by the
  // geometry fits the painted digits.
  block.text_w = std::max(int32_t(std::ceil(pen)), 1);
  block.text_h = std::max(top + descent, 1);
  for (size_t i = 0; i < block.boxes.size(); ++i) block.boxes[i].y = top - glyph_tops[i];
  return block;
}

}  // namespace

void fill_round_rect(std::vector<uint8_t>& canvas, int32_t canvas_w, int32_t canvas_h, int32_t x,
                     int32_t y, int32_t w, int32_t h, int32_t radius, Rgba colour) {
  if (w < 1 || h < 1) return;
  const int32_t rr = corner_radius(h, radius);
  for (int32_t i = 0; i < h; ++i) {
    for (int32_t j = 0; j < w; ++j) {
      if (outside_corner(j, i, w, h, rr, true)) continue;
      if (uint8_t* p = pixel_at(canvas, canvas_w, canvas_h, x + j, y + i)) paint(p, colour);
    }
  }
}

void blit_coverage_contrast(std::vector<uint8_t>& canvas, int32_t canvas_w, int32_t canvas_h,
                            int32_t x, int32_t y, int32_t w, int32_t h,
                            const std::vector<uint8_t>& coverage, BatteryDigitColor colour) {
  // Coverage shorter than w*h is ignored as a whole.
  if (w < 1 || h < 1 || coverage.size() < size_t(w) * size_t(h)) return;
  // Auto digits punch out only where the destination alpha is at least 140. They therefore draw
  // black over the 72-alpha body but cut through the opaque charge. Light digits already cut
  // through at 48, which includes the body.
  const int32_t knockout_from =
      colour == BatteryDigitColor::Light ? LIGHT_KNOCKOUT_ALPHA : AUTO_KNOCKOUT_ALPHA;
  for (int32_t row = 0; row < h; ++row) {
    for (int32_t col = 0; col < w; ++col) {
      const int32_t c = coverage[size_t(row) * size_t(w) + size_t(col)];
      if (c == 0) continue;
      uint8_t* p = pixel_at(canvas, canvas_w, canvas_h, x + col, y + row);
      if (p == nullptr) continue;
      const int32_t a = p[3];
      // Dark digits always draw, and the other colours draw over faint pixels, as black at the
      // coverage alpha.
      if (colour == BatteryDigitColor::Dark || a < knockout_from) {
        paint(p, Rgba{0, 0, 0, uint8_t(c)});
        continue;
      }
      // The knockout scales the destination alpha by (255-c)/255 and divides the old alpha out of
      // the colour. Example: c 255 over alpha 255 gives m 0 and a cleared pixel; c 128 over alpha
      // 255 gives alpha 127.
      const int32_t m = a * (255 - c);
      const int32_t alpha = (m + 127) / 255;
      for (int i = 0; i < 3; ++i) p[i] = m >= 128 ? uint8_t(alpha * p[i] / a) : 0;
      p[3] = uint8_t(alpha);
    }
  }
}

void rasterize_bolt_coverage(std::vector<uint8_t>& buffer, int32_t w, int32_t h) {
  if (w < 1 || h < 1) return;
  // Seven vertices of a closed polygon in a fixed design space. Pixel centres are mapped into x
  // 3.8..12.2 and y 1.2..14.8 and tested with the even-odd crossing rule.
  static constexpr float VX[] = {9.2f, 10.4f, 8.8f, 12.2f, 6.2f, 7.2f, 3.8f};
  static constexpr float VY[] = {1.2f, 1.2f, 7.0f, 7.0f, 14.8f, 9.0f, 9.0f};
  constexpr int N = 7;
  const float sx = 8.4f / float(std::max(w, 4));
  const float sy = 13.6f / float(std::max(h, 6));
  for (int32_t row = 0; row < h; ++row) {
    const float y = 1.2f + (float(row) + 0.5f) * sy;
    for (int32_t col = 0; col < w; ++col) {
      const float x = 3.8f + (float(col) + 0.5f) * sx;
      bool inside = false;
      for (int e = 0, prev = N - 1; e < N; prev = e++) {
        const float x1 = VX[prev], y1 = VY[prev], x2 = VX[e], y2 = VY[e];
        // An edge counts when it straddles the sample's y and the sample lies left of the edge at
        // that y; an odd count means inside.
        if ((y1 > y) != (y2 > y) && x < x1 + (y - y1) * (x2 - x1) / (y2 - y1)) inside = !inside;
      }
      if (inside) buffer[size_t(row) * size_t(w) + size_t(col)] = 255;
    }
  }
}

Image paint_battery(const TrayIconPart::Battery& part, const Font& font, uint32_t h_px,
                    const BatteryStyle& style) {
  DigitBlock digits;
  if (style.show_percent) {
    // The digits are rasterized first because their width sizes the body.
    digits = digit_block(font, part.percent, digit_px(style.digit_pt, h_px, style.icon_pt));
  }
  const BatteryGeometry g =
      battery_geometry(part, h_px, style, style.show_percent ? digits.text_w : 0);
  Image img(uint32_t(g.canvas_w), uint32_t(g.canvas_h));
  std::vector<uint8_t>& px = img.pixels;
  const int32_t cw = g.canvas_w;
  const int32_t ch = g.canvas_h;

  std::vector<uint8_t> bolt;
  // The bolt buffer exists only while charging, and both branches read it only then.
  if (part.charging) {
    bolt.assign(size_t(g.bolt_w) * size_t(g.bolt_h), 0);
    rasterize_bolt_coverage(bolt, g.bolt_w, g.bolt_h);
  }
  // Centres the bolt on the body; bolt_h is at least 1.25 times bh, so the bolt starts above the
  // body top. Example: h 36, bh 22 and bolt_h 28 give top 7 and bolt_y 4.
  const int32_t bolt_y = g.top + (g.bh - g.bolt_h) / 2;

  if (style.show_percent) {
    // Order matters: the 72-alpha body, then the opaque charge, then the nub, and only then the
    // digits and bolt, whose contrast blit reads the alpha left by these.
    fill_round_rect(px, cw, ch, 0, g.top, g.bw, g.bh, g.radius, Rgba{0, 0, 0, 72});
    const int32_t filled = round_px(g.fill * float(g.bw));
    if (filled >= 1) rounded_fill(px, cw, ch, 0, g.top, g.bw, g.bh, filled, g.r);
    fill_round_rect(px, cw, ch, g.nub_x, g.nub_y, g.nub_w, g.nub_h, g.nub_radius, BLACK);

    // While charging, the digits start at the left padding so the bolt fits at the right.
    // Otherwise they are centred: a body of 44 with digits 14 wide starts them at 15.
    const int32_t x0 = part.charging ? g.pad : (g.bw - digits.text_w) / 2;
    const int32_t y0 = g.top + (g.bh - digits.text_h) / 2;
    for (const GlyphBox& box : digits.boxes) {
      blit_coverage_contrast(px, cw, ch, box.x + x0, y0 + box.y, int32_t(box.width),
                             int32_t(box.height), box.coverage, style.colour);
    }
    if (part.charging) {
      blit_coverage_contrast(px, cw, ch, g.bw - g.pad - g.bolt_w, bolt_y, g.bolt_w, g.bolt_h,
                             bolt, style.colour);
    }
    return img;
  }

  // Ink alpha runs from 85 when empty to 255 when full; at half charge it is 170.
  const auto alpha = uint8_t(std::clamp(round_px(85.0f + 170.0f * g.fill), 70, 255));
  const Rgba ink{0, 0, 0, alpha};
  const int32_t outer_rr = corner_radius(g.bh, g.r);
  const int32_t inner_w = g.bw - 2 * g.stroke;
  const int32_t inner_h = g.bh - 2 * g.stroke;
  // The inner radius shrinks by the stroke so the outline keeps an even thickness around the
  // corners.
  const int32_t inner_rr = corner_radius(inner_h, std::max(g.r - g.stroke, 0));
  // Paints only the ring between the outer and inner rounded rectangles, leaving the middle
  // transparent.
  for (int32_t y = 0; y < g.bh; ++y) {
    for (int32_t x = 0; x < g.bw; ++x) {
      if (outside_corner(x, y, g.bw, g.bh, outer_rr, true)) continue;
      const bool in_inner = x >= g.stroke && x < g.bw - g.stroke && y >= g.stroke &&
                            y < g.bh - g.stroke &&
                            !outside_corner(x - g.stroke, y - g.stroke, inner_w, inner_h, inner_rr,
                                            true);
      if (in_inner) continue;
      if (uint8_t* p = pixel_at(px, cw, ch, x, g.top + y)) paint(p, ink);
    }
  }

  // The fill area is the inside minus the inset on each side; an fh of 0 or below leaves no fill.
  const int32_t fw = std::max(std::max(g.bw - 2 * g.stroke, 0) - 2 * g.inset, 0);
  const int32_t fh = std::max(g.bh - 2 * g.stroke, 0) - 2 * g.inset;
  if (fh >= 1) {
    const int32_t filled = round_px(g.fill * float(fw));
    if (filled >= 1) {
      // The fill radius is about 28% of the fill height, capped at half of it.
      rounded_fill(px, cw, ch, g.stroke + g.inset, g.top + g.stroke + g.inset, fw, fh, filled,
                   std::min(fh / 2, std::max(round_px(0.28f * float(fh)), 1)));
    }
  }
  fill_round_rect(px, cw, ch, g.nub_x, g.nub_y, g.nub_w, g.nub_h, g.nub_radius, ink);
  // The centred bolt uses the contrast blit, so it is punched out where the drawing underneath is
  // dense enough.
  if (part.charging) {
    blit_coverage_contrast(px, cw, ch, (g.bw - g.bolt_w) / 2, bolt_y, g.bolt_w, g.bolt_h, bolt,
                           style.colour);
  }
  return img;
}

}  // namespace orvanite::tray
