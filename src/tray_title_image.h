// The title image: text runs, separators, battery glyphs and network stacks
// side by side, with the app icon in front when asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "framework/app_handle.h"
#include "models.h"
#include "tray_battery.h"
#include "tray_text.h"

namespace orvanite::tray {

struct TitleSizes {
  uint32_t icon_pt = 18;
  uint32_t digit_pt = 0;
  uint32_t h_px = 36;
  float text_px = 24.0f;
};

TitleSizes title_sizes(const std::vector<TrayIconPart>& parts, const models::TraySettings& tray);

// The battery glyph's style for these settings, its sizes kept to their ranges.
BatteryStyle battery_style(const models::TraySettings& tray, bool show_percent);

// Text runs, separators, battery glyphs and network stacks side by side;
// `network_font` draws the network stacks. None when the parts draw nothing.
std::optional<Image> compose_title(const std::vector<TrayIconPart>& parts,
                                   const models::TraySettings& tray, const Font& title_font,
                                   const Font& network_font);

// The app icon scaled to the title's height, then a gap, then the title.
Image prepend_app_icon(const Image& title, const framework::RgbaImage& icon, uint32_t h_px);

// Whether the parts are drawn as an image rather than given as a plain title.
bool wants_title_image(const std::vector<TrayIconPart>& parts, const models::TraySettings& tray);

// The whole title image with the fonts the settings name, and the app icon in
// front when one is given. None when the title font does not load or the parts
// draw nothing: the caller then shows the plain title.
std::optional<Image> render_title_image(const std::vector<TrayIconPart>& parts,
                                        const models::TraySettings& tray,
                                        const framework::RgbaImage* app_icon);

}  // namespace orvanite::tray
