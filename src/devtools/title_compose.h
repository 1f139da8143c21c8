// A whole title image from a layout, the way the menu-bar item composes it:
// text runs, separators, battery glyphs and network stacks side by side.
#pragma once

#include <vector>

#include "models.h"
#include "tray_text.h"

namespace orvanite::devtools {

struct TitleSizes {
  uint32_t icon_pt = 18;
  uint32_t digit_pt = 0;
  uint32_t h_px = 36;
  float text_px = 24.0f;
};

TitleSizes title_sizes(const std::vector<tray::TrayIconPart>& parts,
                       const models::TraySettings& tray);

// `network_font` draws the network stacks; the title font draws everything else.
tray::Image compose_title(const std::vector<tray::TrayIconPart>& parts,
                          const models::TraySettings& tray, const tray::Font& title_font,
                          const tray::Font& network_font);

// Loads the fonts the settings name, as each render does; none when the title
// font cannot be loaded.
std::optional<tray::Image> render_title(const std::vector<tray::TrayIconPart>& parts,
                                        const models::TraySettings& tray);

}  // namespace orvanite::devtools
