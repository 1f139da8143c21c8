// What a system tray shows for the menu-bar item. A system tray takes only an
// image, so the item's title is drawn into it beside the icon, laid out as the
// menu-bar strip lays them out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.h"

namespace orvanite::framework {

// The icon (a template icon painted in `ink`), then the title in `ink`, on a
// clear ground, `height` pixels high. Without either, one clear pixel. Needs
// the toolkit's application object and its fonts; main thread.
RgbaImage tray_icon_image(std::string_view title, const std::optional<RgbaImage>& icon, bool is_template, Rgba ink,
                          int height);

// What a system tray shows for the item: its icon and its tooltip. Where the
// tray gives the item a small square icon, the square shows the application's
// icon (painted in `ink`), and the tooltip is the title text, or `tooltip`
// while there is none. Elsewhere the icon is tray_icon_image of the title and
// icon, as it is without an application icon, and the tooltip is `tooltip`.
struct TrayLook {
  RgbaImage icon;
  std::string tooltip;
};
TrayLook system_tray_look(bool square_icon, std::string_view title, const std::optional<RgbaImage>& icon,
                          bool is_template, std::string_view title_text, const std::optional<RgbaImage>& app_icon,
                          std::string_view tooltip, Rgba ink, int height);

}  // namespace orvanite::framework
