// What a system tray shows for the menu-bar item. A system tray takes only an
// image, so the item's title is drawn into it beside the icon, laid out as the
// menu-bar strip lays them out.
#pragma once

#include <optional>
#include <string_view>

#include "framework/app_handle.h"

namespace orvanite::framework {

// The icon (a template icon painted in `ink`), then the title in `ink`, on a
// clear ground, `height` pixels high. Without either, one clear pixel. Needs
// the toolkit's application object and its fonts; main thread.
RgbaImage tray_icon_image(std::string_view title, const std::optional<RgbaImage>& icon, bool is_template, Rgba ink,
                          int height);

}  // namespace orvanite::framework
