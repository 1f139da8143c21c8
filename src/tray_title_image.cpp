/*
 * Draws the tray title as one RGBA image. compose_title turns each part into a piece and places
 * the pieces left to right with a small gap, each centred vertically in a canvas as tall as the
 * tallest piece. A piece is either a text line laid out with the title font or a drawn image,
 * meaning a battery glyph or a network stack, and the separator text goes between parts.
 * title_sizes derives the canvas height and text size from the settings. compose_title and
 * prepend_app_icon both depend on it, so render_title_image calls it again to size the icon.
 * render_title_image loads the fonts, composes the title, and puts the scaled app icon in front
 * when one is given.
 */
#include "tray_title_image.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "tray_battery_paint.h"
#include "tray_network.h"

namespace orvanite::tray {

namespace {

// True when any part is a battery glyph; title_sizes then lets the icon size raise the title
// height, and wants_title_image asks for an image.
bool has_battery(const std::vector<TrayIconPart>& parts) {
  return std::any_of(parts.begin(), parts.end(), [](const TrayIconPart& p) {
    return std::holds_alternative<TrayIconPart::Battery>(p.value);
  });
}

// True when any part is a network stack; render_title_image loads the heavier font only in that
// case.
bool has_network(const std::vector<TrayIconPart>& parts) {
  return std::any_of(parts.begin(), parts.end(), [](const TrayIconPart& p) {
    return std::holds_alternative<TrayIconPart::NetworkStack>(p.value);
  });
}

// The glyph's icon size in points is kept to 14..28, so a setting of 0 becomes 14 and 40 becomes
// 28.
uint32_t clamp_icon_pt(uint32_t pt) { return std::clamp<uint32_t>(pt, 14, 28); }
// A digit size of 0 passes through as 0; any other value is kept to 8..20.
uint32_t clamp_digit_pt(uint32_t pt) { return pt == 0 ? 0 : std::clamp<uint32_t>(pt, 8, 20); }

// Pixels with any ink are laid over the canvas; coverage never shrinks.
void overlay(Image& dst, const Image& src, uint32_t x0, uint32_t y0) {
  // The alpha bytes of two RGBA pixels read as one word.
  constexpr uint64_t ALPHA_PAIR =
      std::endian::native == std::endian::little ? 0xFF000000FF000000ull : 0x000000FF000000FFull;
  // A source pixel with non-zero alpha replaces the destination's colour outright, with no
  // blending; the alpha becomes the larger of the two, so an overlay never makes a pixel more
  // transparent.
  auto lay = [](uint8_t* d, const uint8_t* s) {
    if (s[3] == 0) return;
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    d[3] = std::max(d[3], s[3]);
  };
  // The caller must keep src inside dst at (x0, y0): rows and columns are indexed without bounds
  // checks.
  for (uint32_t y = 0; y < src.height; ++y) {
    const uint8_t* s = src.pixels.data() + size_t(y) * src.width * 4;
    uint8_t* d = dst.pixels.data() + (size_t(y0 + y) * dst.width + x0) * 4;
    uint32_t x = 0;
    // Most of a title is transparent: four such pixels are passed over with
    // one test.
    for (; x + 4 <= src.width; x += 4, s += 16, d += 16) {
      uint64_t a, b;
      std::memcpy(&a, s, 8);
      std::memcpy(&b, s + 8, 8);
      // ALPHA_PAIR picks byte 3 of both pixels in each eight-byte word, whatever the byte order;
      // when all four alpha bytes are zero the group has nothing to lay. memcpy avoids unaligned
      // loads.
      if (((a | b) & ALPHA_PAIR) == 0) continue;
      for (int k = 0; k < 16; k += 4) lay(d + k, s + k);
    }
    // The last width % 4 pixels of the row go one at a time.
    for (; x < src.width; ++x, s += 4, d += 4) lay(d, s);
  }
}

// The glyph changes far less often than the title around it (a charge moves
// by a percent in minutes): the last one painted is kept with what it was
// painted from, the font included.
std::shared_ptr<const Image> painted_battery(const TrayIconPart::Battery& part, const Font& font,
                                             uint32_t h_px, const BatteryStyle& style) {
  // Everything the painted glyph depends on, kept next to the image so that a later call can be
  // compared field by field.
  struct Painted {
    TrayIconPart::Battery part;
    Font font;  // held, so no other font takes its identity
    uint32_t h_px;
    BatteryStyle style;
    std::shared_ptr<const Image> image;
  };
  static std::mutex mutex;
  // Only the single most recent glyph is kept; a call with any different input replaces it.
  static std::optional<Painted> last;
  auto same_style = [](const BatteryStyle& a, const BatteryStyle& b) {
    return a.icon_pt == b.icon_pt && a.digit_pt == b.digit_pt && a.colour == b.colour &&
           a.show_percent == b.show_percent;
  };
  {
    // The lock is released before painting, so a slow paint does not hold up other callers. Two
    // callers that both miss both paint, and the later store wins.
    std::lock_guard lock(mutex);
    if (last && last->part == part && last->font.identity() == font.identity() && last->h_px == h_px &&
        same_style(last->style, style))
      return last->image;
  }
  // Callers receive the same const image and cannot change it.
  auto image = std::make_shared<const Image>(paint_battery(part, font, h_px, style));
  std::lock_guard lock(mutex);
  last = Painted{part, font, h_px, style, image};
  return image;
}

}  // namespace

// Sizes go through the same clamps as title_sizes, so the glyph and the title height agree.
BatteryStyle battery_style(const models::TraySettings& tray, bool show_percent) {
  return {clamp_icon_pt(tray.batteryIconSizePt), clamp_digit_pt(tray.batteryDigitSizePt), tray.batteryDigitColor,
          show_percent};
}

TitleSizes title_sizes(const std::vector<TrayIconPart>& parts, const models::TraySettings& tray) {
  TitleSizes s;
  s.icon_pt = clamp_icon_pt(tray.batteryIconSizePt);
  s.digit_pt = clamp_digit_pt(tray.batteryDigitSizePt);
  // Example: fontSizePt 0 gives text_pt 12, and 25 gives 18.
  const uint32_t text_pt = tray.fontSizePt == 0 ? 12 : std::clamp<uint32_t>(tray.fontSizePt, 9, 18);
  // The height follows the tallest of three sizes: the text size, the icon size when a battery
  // part is present, and a floor of 18 pt. Example: text 12 pt with no battery gives tallest 18,
  // h_px 36 and text_px 12 × 36 / 18 = 24. Adding a 24 pt battery icon gives tallest 24, h_px 48
  // and text_px 32.
  const uint32_t tallest = std::max({text_pt, has_battery(parts) ? s.icon_pt : 0u, 18u});
  s.h_px = uint32_t(std::lround(2.0 * tallest));
  s.text_px = float(text_pt) * float(s.h_px) / 18.0f;
  return s;
}

std::optional<Image> compose_title(const std::vector<TrayIconPart>& parts,
                                   const models::TraySettings& tray, const Font& title_font,
                                   const Font& network_font) {
  const TitleSizes s = title_sizes(parts, tray);
  const BatteryStyle style = battery_style(tray, tray.showBatteryPercent);
  // The separator is cut to at most SEPARATOR_MAX_CHARACTERS characters before layout.
  const std::string separator = first_characters(tray.separator, SEPARATOR_MAX_CHARACTERS);
  // Text goes straight into the title; the drawn parts are laid over it.
  struct Piece {
    std::optional<TrackedLine> line;
    std::shared_ptr<const Image> image;
    // A text line spans the full h_px band. An image piece keeps its own height, which can exceed
    // h_px and then grows the canvas.
    uint32_t width() const { return line ? line->width : image->width; }
    uint32_t height(uint32_t h_px) const { return line ? h_px : image->height; }
  };
  std::vector<Piece> pieces;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before every part but the first, including one whose text is empty and
    // adds no piece.
    if (i > 0 && !separator.empty()) {
      pieces.push_back({layout_line_tracked(title_font, separator, s.text_px, 0), nullptr});
    }
    if (const auto* text = std::get_if<TrayIconPart::Text>(&parts[i].value)) {
      // Empty text adds nothing, so it takes no width and no gap.
      if (!text->text.empty()) pieces.push_back({layout_line_tracked(title_font, text->text, s.text_px, 0), nullptr});
    } else if (const auto* battery = std::get_if<TrayIconPart::Battery>(&parts[i].value)) {
      pieces.push_back({std::nullopt, painted_battery(*battery, title_font, s.h_px, style)});
    } else if (const auto* net = std::get_if<TrayIconPart::NetworkStack>(&parts[i].value)) {
      pieces.push_back({std::nullopt, std::make_shared<const Image>(rasterize_network_stack(
                                          network_font, net->up, net->down, s.h_px, s.text_px))});
    }
  }
  // No pieces, for example no parts at all, means no image, and the caller shows the plain title.
  if (pieces.empty()) return std::nullopt;

  // Example: h_px 36 gives 0.72, rounded to a 1 pixel gap; 48 gives 0.96, also 1.
  const uint32_t gap = uint32_t(std::lround(0.02 * s.h_px));
  // The width is summed in 64 bits and kept at least 1, so the canvas is never zero wide.
  uint64_t width = 0;
  uint32_t height = s.h_px;
  for (size_t i = 0; i < pieces.size(); ++i) {
    width += pieces[i].width() + (i > 0 ? gap : 0);
    height = std::max(height, pieces[i].height(s.h_px));
  }
  Image out(uint32_t(std::max<uint64_t>(width, 1)), height);
  uint32_t x = 0;
  for (const Piece& piece : pieces) {
    // Integer division puts an odd leftover pixel below the piece.
    const uint32_t y = (height - piece.height(s.h_px)) / 2;
    if (piece.line) {
      draw_line_tracked(out, x, y, s.h_px, *piece.line);
    } else {
      overlay(out, *piece.image, x, y);
    }
    x += piece.width() + gap;
  }
  return out;
}

Image prepend_app_icon(const Image& title, const framework::RgbaImage& icon, uint32_t h_px) {
  // The icon is scaled to h_px high, keeping its aspect ratio, and made at least 1 pixel wide; a
  // zero-height icon gets a square slot. Example: a 64 × 32 icon at h_px 36 gets w = lround(64 ×
  // 36 / 32) = 72.
  const uint32_t w =
      icon.height == 0
          ? h_px
          : uint32_t(std::max<long>(
                std::lround(double(icon.width) * double(h_px) / double(icon.height)), 1));
  // Example: h_px 36 gives 4.32, rounded to a gap of 4 pixels.
  const uint32_t gap = uint32_t(std::lround(0.12 * h_px));
  Image out(w + gap + title.width, std::max(title.height, h_px));
  // An icon without pixels leaves its place empty.
  const bool drawable = icon.width > 0 && icon.height > 0 &&
                        icon.rgba.size() >= size_t(icon.width) * icon.height * 4;
  if (drawable) {
    // Nearest-neighbour sampling from pixel centres: row y reads source row floor((y + 0.5) ×
    // icon.height / h_px), clamped to the last row, and columns are sampled the same way across w.
    for (uint32_t y = 0; y < h_px; ++y) {
      const uint32_t sy = std::min(
          uint32_t(std::floor((y + 0.5) * double(icon.height) / double(h_px))), icon.height - 1);
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t sx = std::min(
            uint32_t(std::floor((x + 0.5) * double(icon.width) / double(w))), icon.width - 1);
        std::copy_n(&icon.rgba[(size_t(sy) * icon.width + sx) * 4], 4,
                    &out.pixels[(size_t(y) * out.width + x) * 4]);
      }
    }
  }
  // The title starts after the icon and the gap, centred vertically against the icon's height.
  overlay(out, title, w + gap, (out.height - title.height) / 2);
  return out;
}

// Drawn parts always need an image. Text alone needs one only when should_draw_metrics says so and
// at least one text run is non-empty.
bool wants_title_image(const std::vector<TrayIconPart>& parts, const models::TraySettings& tray) {
  if (has_battery(parts) || has_network(parts)) return true;
  if (!should_draw_metrics(tray)) return false;
  return std::any_of(parts.begin(), parts.end(), [](const TrayIconPart& p) {
    const auto* text = std::get_if<TrayIconPart::Text>(&p.value);
    return text != nullptr && !text->text.empty();
  });
}

std::optional<Image> render_title_image(const std::vector<TrayIconPart>& parts,
                                        const models::TraySettings& tray,
                                        const framework::RgbaImage* app_icon) {
  // A title font that fails to load ends the render. A network font that fails to load falls back
  // to the title font.
  const auto title_font = load_font_weight(tray.fontFamily, 400);
  if (!title_font) return std::nullopt;
  std::optional<Font> network_font;
  if (has_network(parts)) network_font = load_font_weight(tray.fontFamily, 600);
  auto image = compose_title(parts, tray, *title_font, network_font ? *network_font : *title_font);
  if (!image) return std::nullopt;
  // The icon height comes from the same title_sizes that set the title's h_px, so the two match.
  if (app_icon != nullptr) return prepend_app_icon(*image, *app_icon, title_sizes(parts, tray).h_px);
  return image;
}

}  // namespace orvanite::tray
