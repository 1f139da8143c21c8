/*
 * Tests the battery glyph painter from its numbers up to whole images. The geometry and width
 * tables pin the sizes that battery_geometry derives from the icon size, the charging state and
 * the digit text width. The raster primitives are then checked pixel by pixel: bolt coverage,
 * rounded-rect fill with source-over blending, and the contrast blit that inks or knocks out
 * digits. Finally paint_battery is checked for alpha at chosen pixels and, byte for byte, against
 * golden PNGs. Every expected value is a literal, so a changed formula shows up as a failed row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "golden_cases.h"
#include "png_io.h"
#include "tray_battery.h"
#include "tray_battery_paint.h"

using namespace orvanite;
using namespace orvanite::tray;
using models::BatteryDigitColor;
using Battery = TrayIconPart::Battery;

namespace {

const Font& regular_font() {
  // Loaded once per process and dereferenced without a check, so the golden font file must load or
  // every test using it fails.
  static const Font font = *load_font_file(devtools::GOLDEN_REGULAR_FONT, 0);
  return font;
}

BatteryStyle style(uint32_t icon_pt, bool show_percent,
                   BatteryDigitColor colour = BatteryDigitColor::Auto) {
  // Only the icon size, the digit colour and the percent switch vary in these tests; the second
  // field is always 0 here.
  return BatteryStyle{icon_pt, 0, colour, show_percent};
}

const uint8_t* px(const Image& img, int32_t x, int32_t y) {
  // Pixels are RGBA, four bytes each, in row-major order; the returned pointer indexes the
  // channels, and [3] is alpha.
  return &img.pixels[(size_t(y) * img.width + size_t(x)) * 4];
}

// Draws the alpha channel as text: '#' for any nonzero alpha, '.' for zero, one line per row. A
// shape then compares as a single string.
std::string mask_rows(const std::vector<uint8_t>& canvas, int32_t w, int32_t h) {
  std::string out;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) out += canvas[(size_t(y) * w + x) * 4 + 3] ? '#' : '.';
    out += '\n';
  }
  return out;
}

}  // namespace

TEST(BatteryGeometry, SizesFollowTheIconSize) {
  const struct {
    uint32_t icon_pt, h_px;
    int32_t bh, stroke, radius, unit, inset, top, bolt_w, bolt_h, min_w, nub_h;
  } cases[] = {
      {14, 36, 17, 1, 2, 2, 2, 9, 13, 21, 34, 6},
      {18, 36, 22, 1, 3, 2, 2, 7, 17, 28, 44, 7},
      {28, 56, 34, 1, 4, 3, 3, 11, 27, 43, 68, 11},
  };
  // The rows agree with vertical centring by floor, top = (h_px - bh) / 2: (36 - 22) / 2 = 7 at 18
  // pt, (36 - 17) / 2 = 9 at 14 pt, (56 - 34) / 2 = 11 at 28 pt.
  for (const auto& c : cases) {
    // The text width of 1 and the 50 % part stand still so that only the icon size moves the
    // numbers.
    const BatteryGeometry g = battery_geometry(Battery{0, 50, false}, c.h_px, style(c.icon_pt, true), 1);
    EXPECT_EQ(g.bh, c.bh) << c.icon_pt;
    EXPECT_EQ(g.stroke, c.stroke) << c.icon_pt;
    EXPECT_EQ(g.radius, c.radius) << c.icon_pt;
    EXPECT_EQ(g.unit, c.unit) << c.icon_pt;
    EXPECT_EQ(g.inset, c.inset) << c.icon_pt;
    EXPECT_EQ(g.top, c.top) << c.icon_pt;
    EXPECT_EQ(g.bolt_w, c.bolt_w) << c.icon_pt;
    EXPECT_EQ(g.bolt_h, c.bolt_h) << c.icon_pt;
    EXPECT_EQ(g.min_w, c.min_w) << c.icon_pt;
    EXPECT_EQ(g.nub_h, c.nub_h) << c.icon_pt;
  }
}

TEST(BatteryGeometry, BodyWidthByStateAndCap) {
  const struct {
    const char* name;
    Battery part;
    bool show_percent;
    int32_t text_w;
    int32_t bw, nub_w, canvas_w, pad;
  } cases[] = {
      {"digits, idle", {0, 57, false}, true, 24, 44, 3, 49, 2},
      {"digits, charging", {0, 57, true}, true, 24, 61, 4, 67, 8},
      {"digits capped at 38k", {0, 57, true}, true, 60, 76, 5, 83, 8},
      {"idle capped at 31k", {0, 57, false}, true, 70, 62, 4, 68, 2},
      {"hidden, idle", {0, 57, false}, false, 0, 44, 3, 49, 2},
      {"hidden, charging", {0, 57, true}, false, 0, 44, 3, 49, 2},
      {"animation wins", {50.4f, 57, true}, true, 24, 50, 3, 55, 8},
  };
  // In every row canvas_w = bw + nub_w + 2, for example 44 + 3 + 2 = 49. Pad is 8 only when
  // charging with digits shown, and 2 otherwise, even when charging with the percent hidden. A
  // nonzero animation width sets the body (50.4 gives 50) ahead of the text measure.
  for (const auto& c : cases) {
    const BatteryGeometry g = battery_geometry(c.part, 36, style(18, c.show_percent), c.text_w);
    EXPECT_EQ(g.bw, c.bw) << c.name;
    EXPECT_EQ(g.nub_w, c.nub_w) << c.name;
    EXPECT_EQ(g.canvas_w, c.canvas_w) << c.name;
    EXPECT_EQ(g.canvas_h, 36) << c.name;
    EXPECT_EQ(g.pad, c.pad) << c.name;
  }
}

TEST(NaturalBodyWidth, ChargingLeavesMoreRoomThanThePainter) {
  // Two digits 24 px wide at icon 18: 67 measured against 61 painted.
  EXPECT_EQ(natural_body_width_for_text(Battery{0, 57, true}, 36, style(18, true), 24), 67.0f);
  // The measure is uncapped: 60 px of text gives 88 here, where the painter's body stops at 76.
  EXPECT_EQ(natural_body_width_for_text(Battery{0, 57, true}, 36, style(18, true), 60), 88.0f);
  EXPECT_EQ(natural_body_width_for_text(Battery{0, 57, false}, 36, style(18, true), 24), 44.0f);

  // Measured with the font, every state but charging-with-digits is what gets painted.
  for (bool show : {true, false}) {
    for (bool charging : {true, false}) {
      for (uint8_t percent : {0, 57, 100}) {
        const Battery part{0, percent, charging};
        const BatteryStyle st = style(18, show);
        // 17.16 is the automatic digit size at icon 18 on a 36 px canvas, matching DigitPx.
        const int32_t text_w = show ? digit_text_width(regular_font(), percent, 17.16f) : 0;
        const BatteryGeometry g = battery_geometry(part, 36, st, text_w);
        // Checks first that the geometry used for the comparison is the one the painter really
        // produced.
        ASSERT_EQ(paint_battery(part, regular_font(), 36, st).width, uint32_t(g.canvas_w));
        const float natural = natural_body_width(part, regular_font(), 36, st);
        // Only charging with digits measures wider than it paints, by 8 minus the unit. At 18 pt
        // the unit is 2, so 61 + 6 = 67.
        const int32_t extra = show && charging ? 8 - g.unit : 0;
        EXPECT_EQ(natural, float(g.bw + extra)) << show << charging << int(percent);
      }
    }
  }
  // anim_width plays no part in the measure.
  EXPECT_EQ(natural_body_width(Battery{90, 57, false}, regular_font(), 36, style(18, true)),
            natural_body_width(Battery{0, 57, false}, regular_font(), 36, style(18, true)));
}

TEST(DigitPx, ExplicitAndAutomaticSizes) {
  const struct {
    uint32_t digit_pt, h_px, icon_pt;
    float px;
  } cases[] = {
      {12, 36, 18, 24.0f}, {20, 36, 18, 28.0f}, {8, 36, 18, 16.0f}, {4, 18, 18, 10.0f},
      {0, 36, 18, 17.16f}, {0, 56, 28, 11.0f * 28 * 2 / 18 * 0.78f}, {0, 18, 14, 11.0f},
  };
  // An explicit size scales with pixels per point: 12 × 36 / 18 = 24. The 20 and 4 rows come out
  // at 28 and 10 rather than 40 and 4, so the result is held to a range. The automatic size is 11
  // × 2 × 18 / 18 × 0.78 = 17.16.
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(digit_px(c.digit_pt, c.h_px, c.icon_pt), c.px)
        << c.digit_pt << " " << c.h_px << " " << c.icon_pt;
  }
}

TEST(BoltCoverage, SeventeenByTwentyEight) {
  std::vector<uint8_t> mask(17 * 28, 0);
  // The mask is purely on or off: 159 of the 476 cells are set, the top row is set only near the
  // right, and the bottom row stays empty.
  rasterize_bolt_coverage(mask, 17, 28);
  int set = 0;
  for (uint8_t v : mask) {
    ASSERT_TRUE(v == 0 || v == 255);
    set += v == 255;
  }
  EXPECT_EQ(set, 159);
  std::string first, last;
  for (int c = 0; c < 17; ++c) {
    first += mask[c] ? '#' : '.';
    last += mask[27 * 17 + c] ? '#' : '.';
  }
  EXPECT_EQ(first, "...........##....");
  EXPECT_EQ(last, ".................");

  std::vector<uint8_t> untouched(4, 7);
  // A zero width or a negative height must leave the buffer alone; the 7s would show any write.
  rasterize_bolt_coverage(untouched, 0, 4);
  rasterize_bolt_coverage(untouched, 4, -1);
  EXPECT_EQ(untouched, std::vector<uint8_t>(4, 7));
}

TEST(FillRoundRect, CornersClippingAndBlending) {
  std::vector<uint8_t> canvas(8 * 6 * 4, 0);
  // A 6 × 4 rect at (1,1) with radius 2; only the alpha shape is compared.
  fill_round_rect(canvas, 8, 6, 1, 1, 6, 4, 2, Rgba{0, 0, 0, 255});
  EXPECT_EQ(mask_rows(canvas, 8, 6),
            "........\n"
            "...##...\n"
            "..####..\n"
            "..####..\n"
            "...##...\n"
            "........\n");

  // Off the canvas edges only the inside is painted; empty sizes paint nothing.
  std::vector<uint8_t> clipped(4 * 3 * 4, 0);
  // This rect starts at x = -2 and runs past the bottom, so only columns 0 to 2 of rows 1 and 2
  // remain. The two calls after it have zero width and zero height and add nothing.
  fill_round_rect(clipped, 4, 3, -2, 1, 5, 5, 0, Rgba{0, 0, 0, 255});
  fill_round_rect(clipped, 4, 3, 0, 0, 0, 3, 0, Rgba{0, 0, 0, 255});
  fill_round_rect(clipped, 4, 3, 0, 0, 3, 0, 0, Rgba{0, 0, 0, 255});
  EXPECT_EQ(mask_rows(clipped, 4, 3), "....\n###.\n###.\n");

  const struct {
    uint8_t before[4];
    Rgba colour;
    uint8_t after[4];
  } blends[] = {
      {{0, 0, 0, 0}, {0, 0, 0, 72}, {0, 0, 0, 72}},
      {{255, 255, 255, 255}, {0, 0, 0, 72}, {183, 183, 183, 255}},
      {{200, 100, 50, 100}, {10, 20, 30, 128}, {63, 42, 36, 178}},
      {{200, 100, 50, 100}, {10, 20, 30, 0}, {200, 100, 50, 100}},
      {{200, 100, 50, 100}, {10, 20, 30, 255}, {10, 20, 30, 255}},
  };
  // Plain source-over with straight alpha and rounding. For {200,100,50,100} under {10,20,30,128}:
  // alpha = 128 + 100 × 127 / 255 ≈ 178, red = (10 × 128 + 200 × 49.8) / 178 ≈ 63. Alpha 0 leaves
  // the pixel as it was, and alpha 255 replaces it.
  for (const auto& b : blends) {
    std::vector<uint8_t> one(b.before, b.before + 4);
    fill_round_rect(one, 1, 1, 0, 0, 1, 1, 0, b.colour);
    EXPECT_EQ(one, std::vector<uint8_t>(b.after, b.after + 4)) << int(b.colour.a);
  }
}

TEST(BlitCoverageContrast, InkOrKnockOutByColourAndAlpha) {
  using C = BatteryDigitColor;
  const struct {
    const char* name;
    C colour;
    uint8_t before[4];
    uint8_t coverage;
    uint8_t after[4];
  } cases[] = {
      {"auto punches the opaque fill", C::Auto, {0, 0, 0, 255}, 255, {0, 0, 0, 0}},
      {"auto thins the fill by coverage", C::Auto, {0, 0, 0, 255}, 100, {0, 0, 0, 155}},
      {"colour scales with the alpha", C::Auto, {200, 100, 40, 200}, 100, {122, 61, 24, 122}},
      {"almost all gone", C::Auto, {90, 90, 90, 140}, 255, {0, 0, 0, 0}},
      {"auto inks the plate", C::Auto, {0, 0, 0, 72}, 255, {0, 0, 0, 255}},
      {"auto blends partial ink", C::Auto, {0, 0, 0, 72}, 100, {0, 0, 0, 144}},
      {"auto inks below 140", C::Auto, {0, 0, 0, 139}, 255, {0, 0, 0, 255}},
      {"dark inks the fill", C::Dark, {0, 0, 0, 255}, 100, {0, 0, 0, 255}},
      {"dark inks the plate", C::Dark, {0, 0, 0, 72}, 255, {0, 0, 0, 255}},
      {"light punches the plate", C::Light, {0, 0, 0, 72}, 255, {0, 0, 0, 0}},
      {"light thins the plate", C::Light, {0, 0, 0, 72}, 100, {0, 0, 0, 44}},
      {"light inks faint pixels", C::Light, {0, 0, 0, 47}, 255, {0, 0, 0, 255}},
      {"no coverage, no change", C::Dark, {1, 2, 3, 4}, 0, {1, 2, 3, 4}},
  };
  // Auto knocks out pixels whose alpha is 140 or more by scaling all four channels by (255 −
  // coverage) / 255, so 200 becomes 200 × 155 / 255 ≈ 122. Below 140 it inks toward opaque: 72 +
  // 183 × 100 / 255 ≈ 144. Dark always inks. Light knocks out the 72 plate (72 × 155 / 255 ≈ 44)
  // but inks alpha 47. Zero coverage changes nothing.
  for (const auto& c : cases) {
    std::vector<uint8_t> canvas(c.before, c.before + 4);
    blit_coverage_contrast(canvas, 1, 1, 0, 0, 1, 1, {c.coverage}, c.colour);
    EXPECT_EQ(canvas, std::vector<uint8_t>(c.after, c.after + 4)) << c.name;
  }

  // Mask pixels off the canvas are skipped.
  std::vector<uint8_t> canvas(2 * 2 * 4, 0);
  // The 2 × 2 mask placed at (1,−1) has a single cell on the canvas, its bottom-left, which lands
  // at canvas (1,0).
  blit_coverage_contrast(canvas, 2, 2, 1, -1, 2, 2, {255, 255, 255, 255}, C::Dark);
  EXPECT_EQ(mask_rows(canvas, 2, 2), ".#\n..\n");
}

TEST(PaintBattery, FillOutlineAndDigits) {
  const Font& font = regular_font();
  // Body top for icon 18 on a 36 px canvas, from the geometry table; the body is 22 rows high.
  const int32_t top = 7;
  // 0 %: the plate only, no opaque body pixel.
  const Image empty = paint_battery(Battery{0, 0, false}, font, 36, style(18, true, BatteryDigitColor::Dark));
  for (int32_t y = top; y < top + 22; ++y) {
    EXPECT_EQ(px(empty, 0, y)[3] == 255, false) << y;
  }
  // 98 % leaves a square right edge one pixel short; 99 % rounds to the full
  // width and rounds the right corners like 100 %.
  const Image p98 = paint_battery(Battery{0, 98, false}, font, 36, style(18, true));
  // At 98 % the fill ends at column 42 with a square corner; column 43 shows only the 72-alpha
  // plate at mid height.
  EXPECT_EQ(px(p98, 42, top)[3], 255);
  EXPECT_EQ(px(p98, 43, top)[3], 0);
  EXPECT_EQ(px(p98, 43, top + 11)[3], 72);
  for (uint8_t full : {99, 100}) {
    const Image img = paint_battery(Battery{0, full, false}, font, 36, style(18, true));
    EXPECT_EQ(px(img, 42, top)[3], 0) << int(full);
    EXPECT_EQ(px(img, 43, top + 11)[3], 255) << int(full);
  }
  // Percent hidden: the outline's alpha follows the charge.
  for (auto [percent, alpha] : {std::pair{0, 85}, {50, 170}, {100, 255}}) {
    const Image img = paint_battery(Battery{0, uint8_t(percent), false}, font, 36, style(18, false));
    EXPECT_EQ(px(img, 22, top)[3], alpha) << percent;
    EXPECT_EQ(px(img, 0, top + 11)[3], alpha) << percent;
  }
  // Digits punch through the fill in auto and vanish into it in dark.
  auto see_through = [&](BatteryDigitColor colour) {
    const Image img = paint_battery(Battery{0, 100, false}, font, 36, style(18, true, colour));
    int count = 0;
    // Counts non-opaque pixels inside the body at 100 %, where the fill alone would make them all
    // opaque, so only the digits can account for them.
    for (int32_t y = top + 3; y < top + 19; ++y) {
      for (int32_t x = 3; x < 41; ++x) count += px(img, x, y)[3] < 255;
    }
    return count;
  };
  EXPECT_GT(see_through(BatteryDigitColor::Auto), 60);
  EXPECT_EQ(see_through(BatteryDigitColor::Dark), 0);
}

TEST(PaintBattery, MatchesGoldenImages) {
  for (const auto& g : devtools::golden_batteries()) {
    const auto golden = devtools::read_png(std::string(ORVANITE_TEST_FIXTURES) + "/tray/" + g.file);
    ASSERT_TRUE(golden) << g.file;
    const Image img = devtools::draw_golden_battery(g, regular_font());
    ASSERT_EQ(img.width, golden->width) << g.file;
    ASSERT_EQ(img.height, golden->height) << g.file;
    // Compares every byte, so any rounding change in the painter fails here. The goldens have to
    // be redrawn on purpose.
    EXPECT_TRUE(img.pixels == golden->pixels) << g.file << " differs";
  }
}
