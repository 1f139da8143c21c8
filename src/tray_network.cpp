/*
 * Draws the two-row network image: an upward triangle beside the upload text, over a downward
 * triangle beside the download text. Each text is rasterized at half the image height. A line of
 * NETWORK_REFERENCE_TEXT is laid out only for its width, so the text column is at least that wide
 * and the image keeps its width as rates change. Triangles are painted pixel by pixel with
 * put_black, then both text images are merged in to their right with overlay.
 */
#include "tray_network.h"

#include <algorithm>
#include <cmath>

namespace orvanite::tray {

namespace {

constexpr float LINE_TRACKING = 0.02f;

void put_black(Image& img, int64_t x, int64_t y) {
  if (x < 0 || y < 0 || x >= int64_t(img.width) || y >= int64_t(img.height)) return;
  uint8_t* p = &img.pixels[(size_t(y) * img.width + size_t(x)) * 4];
  p[0] = p[1] = p[2] = 0;
  p[3] = 255;
}

// Copies inked pixels, keeping the larger alpha.
void overlay(Image& dst, const Image& src, int64_t x0, int64_t y0) {
  for (uint32_t y = 0; y < src.height; ++y) {
    const int64_t dy = y0 + y;
    if (dy < 0 || dy >= int64_t(dst.height)) continue;
    for (uint32_t x = 0; x < src.width; ++x) {
      const int64_t dx = x0 + x;
      const uint8_t* s = &src.pixels[(size_t(y) * src.width + x) * 4];
      if (s[3] == 0 || dx < 0 || dx >= int64_t(dst.width)) continue;
      uint8_t* d = &dst.pixels[(size_t(dy) * dst.width + size_t(dx)) * 4];
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = std::max(d[3], s[3]);
    }
  }
}

}  // namespace

Image rasterize_network_stack(const Font& font, std::string_view up, std::string_view down,
                              uint32_t height, float px) {
  // Each half is rh rows, and the text size stays between 10 and rh + 2: height 22 with px 13
  // gives rh 11 and lpx 13.
  const uint32_t rh = std::max<uint32_t>(height, 2) / 2;
  const float lpx = std::max(std::min(float(rh + 2), px), 10.0f);

  const Image up_line = rasterize_line_tracked(font, up, rh, lpx, LINE_TRACKING);
  const Image down_line = rasterize_line_tracked(font, down, rh, lpx, LINE_TRACKING);
  const Image reference = rasterize_line_tracked(font, NETWORK_REFERENCE_TEXT, rh, lpx,
                                                 LINE_TRACKING);

  const int64_t gap = std::max<int64_t>(std::llround(float(height) / 18.0f), 1);
  const int64_t cw =
      std::max<int64_t>({up_line.width, down_line.width, reference.width, 1});
  // Arrow side n: for lpx 13 and rh 11 it is max(7, min(round(7.15), max(8, 7))) = 7.
  const int64_t n = std::max<int64_t>(
      7, std::min<int64_t>(std::llround(0.55f * lpx), std::max<int64_t>(3 * int64_t(rh) / 4, 7)));

  Image img(uint32_t(n + gap + cw), std::max<uint32_t>(height, 1));

  const float P = float(n - 1) * 0.5f;
  const float O = float(std::max<int64_t>(n - 1, 1));
  // N centres the n arrow rows inside a half: (11 - 7) / 2 = 2.
  const int64_t N = int64_t(rh) >= n ? (int64_t(rh) - n) / 2 : 0;
  auto arrow_row = [&](int64_t image_row, float q) {
    const int64_t from = int64_t(std::floor(P - q));
    const int64_t to = std::min<int64_t>(int64_t(std::ceil(P + q)), n - 1);
    for (int64_t col = std::max<int64_t>(from, 0); col <= to; ++col) put_black(img, col, image_row);
  };
  // Half-widths of the up arrow grow from 0 at its top row to P at its base; the down arrow's
  // shrink from P to 0 instead.
  for (int64_t i = 0; i < n; ++i) arrow_row(N + i, P * float(i) / O);
  for (int64_t j = 0; j < n; ++j) arrow_row(int64_t(rh) + N + j, P * (1.0f - float(j) / O));

  const int64_t x = n + gap;
  overlay(img, up_line, x, std::max<int64_t>(int64_t(rh) - up_line.height, 0) / 2);
  overlay(img, down_line, x, int64_t(rh) + std::max<int64_t>(int64_t(rh) - down_line.height, 0) / 2);
  return img;
}

}  // namespace orvanite::tray
