// Pixel work of the Mac battery glyph.
#pragma once

#include <cstdint>
#include <vector>

#include "models.h"
#include "tray_battery.h"
#include "tray_text.h"

namespace orvanite::tray {

// One rasterized digit placed inside the digit block.
struct GlyphBox {
  std::vector<uint8_t> coverage;  // width x height, row-major
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Rgba {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 0;
};

// Destination alpha from which auto digits are punched out of the body.
inline constexpr uint8_t AUTO_KNOCKOUT_ALPHA = 140;
// Light digits are punched out of anything more than faintly drawn.
inline constexpr uint8_t LIGHT_KNOCKOUT_ALPHA = 48;

void fill_round_rect(std::vector<uint8_t>& canvas, int32_t canvas_w, int32_t canvas_h, int32_t x,
                     int32_t y, int32_t w, int32_t h, int32_t radius, Rgba colour);

void blit_coverage_contrast(std::vector<uint8_t>& canvas, int32_t canvas_w, int32_t canvas_h,
                            int32_t x, int32_t y, int32_t w, int32_t h,
                            const std::vector<uint8_t>& coverage,
                            models::BatteryDigitColor colour);

// Fills a zeroed w x h buffer with the bolt mask, 0 or 255.
void rasterize_bolt_coverage(std::vector<uint8_t>& buffer, int32_t w, int32_t h);

Image paint_battery(const TrayIconPart::Battery& part, const Font& font, uint32_t h_px,
                    const BatteryStyle& style);

}  // namespace orvanite::tray
