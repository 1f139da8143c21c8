/*
 * Builds the menu-bar title as one RGBA image. title_sizes works out the icon and digit point
 * sizes, the row height in pixels and the text pixel size from the settings and from whether a
 * battery part is present. compose_title draws each part on its own, putting separators between
 * parts, then places the images left to right with a small gap and centres them vertically.
 * render_title loads the regular font first and returns none if that fails; it loads the semibold
 * font only for network stacks and falls back to the regular font when that load fails.
 */
#include "title_compose.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "tray_battery.h"
#include "tray_battery_paint.h"
#include "tray_network.h"

namespace orvanite::devtools {

using tray::Image;
using tray::TrayIconPart;

TitleSizes title_sizes(const std::vector<TrayIconPart>& parts, const models::TraySettings& tray) {
  TitleSizes s;
  // The icon size is held to 14..28 pt. A digit size of 0 stays 0 and is passed on in the battery
  // style; any other value is held to 8..20 pt.
  s.icon_pt = std::clamp<uint32_t>(tray.batteryIconSizePt, 14, 28);
  s.digit_pt =
      tray.batteryDigitSizePt == 0 ? 0 : std::clamp<uint32_t>(tray.batteryDigitSizePt, 8, 20);
  // A font size of 0 falls back to 12 pt.
  const uint32_t text_pt = tray.fontSizePt == 0 ? 12 : std::clamp<uint32_t>(tray.fontSizePt, 9, 18);
  const bool has_battery = std::any_of(parts.begin(), parts.end(), [](const TrayIconPart& p) {
    return std::holds_alternative<TrayIconPart::Battery>(p.value);
  });
  // The battery icon counts toward the height only when a battery part exists, and the height
  // never goes below 18 pt. For example, text 12 and icon 24 with a battery give h_px 48 and
  // text_px 12*48/18 = 32; without a battery they give 36 and 24.
  const uint32_t tallest = std::max({text_pt, has_battery ? s.icon_pt : 0u, 18u});
  s.h_px = uint32_t(std::lround(2.0 * tallest));
  s.text_px = float(text_pt) * float(s.h_px) / 18.0f;
  return s;
}

Image compose_title(const std::vector<TrayIconPart>& parts, const models::TraySettings& tray,
                    const tray::Font& title_font, const tray::Font& network_font) {
  const TitleSizes s = title_sizes(parts, tray);
  const tray::BatteryStyle style{s.icon_pt, s.digit_pt, tray.batteryDigitColor,
                                 tray.showBatteryPercent};
  std::vector<Image> images;
  for (size_t i = 0; i < parts.size(); ++i) {
    // A separator goes before every part except the first. It is drawn even before a text part
    // that turns out empty.
    if (i > 0 && !tray.separator.empty()) {
      images.push_back(tray::rasterize_line_tracked(title_font, tray.separator, s.h_px, s.text_px, 0));
    }
    if (const auto* text = std::get_if<TrayIconPart::Text>(&parts[i].value)) {
      if (!text->text.empty()) {
        images.push_back(tray::rasterize_line_tracked(title_font, text->text, s.h_px, s.text_px, 0));
      }
    } else if (const auto* battery = std::get_if<TrayIconPart::Battery>(&parts[i].value)) {
      images.push_back(tray::paint_battery(*battery, title_font, s.h_px, style));
    } else if (const auto* net = std::get_if<TrayIconPart::NetworkStack>(&parts[i].value)) {
      images.push_back(
          tray::rasterize_network_stack(network_font, net->up, net->down, s.h_px, s.text_px));
    }
  }

  // The gap is 2% of the row height: 36 px gives lround(0.72) = 1 px.
  const uint32_t gap = uint32_t(std::lround(0.02 * s.h_px));
  uint32_t width = 0;
  uint32_t height = s.h_px;
  for (size_t i = 0; i < images.size(); ++i) {
    width += images[i].width + (i > 0 ? gap : 0);
    height = std::max(height, images[i].height);
  }
  // The width is at least 1 px, so an empty parts list still gives a valid 1×h_px image.
  Image out(std::max(width, 1u), height);
  uint32_t x = 0;
  for (const Image& img : images) {
    // Integer division drops the odd pixel, so a shorter image sits one pixel high rather than
    // low.
    const uint32_t y0 = (height - img.height) / 2;
    for (uint32_t y = 0; y < img.height; ++y) {
      for (uint32_t c = 0; c < img.width; ++c) {
        const uint8_t* src = &img.pixels[(size_t(y) * img.width + c) * 4];
        // Fully transparent source pixels are skipped. Since x advances past each image plus the
        // gap, the images never overlap.
        if (src[3] == 0) continue;
        uint8_t* dst = &out.pixels[(size_t(y0 + y) * out.width + x + c) * 4];
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        dst[3] = std::max(dst[3], src[3]);
      }
    }
    x += img.width + gap;
  }
  return out;
}

std::optional<Image> render_title(const std::vector<TrayIconPart>& parts,
                                  const models::TraySettings& tray) {
  auto title_font = tray::load_font_weight(tray.fontFamily, 400);
  if (!title_font) return std::nullopt;
  std::optional<tray::Font> bold;
  for (const auto& p : parts) {
    if (std::holds_alternative<TrayIconPart::NetworkStack>(p.value)) {
      // Weight 600 is loaded only when a network stack will be drawn.
      bold = tray::load_font_weight(tray.fontFamily, 600);
      break;
    }
  }
  return compose_title(parts, tray, *title_font, bold ? *bold : *title_font);
}

}  // namespace orvanite::devtools
