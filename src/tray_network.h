// The two-row network image: up arrow and upload rate over down arrow and download rate.
#pragma once

#include <cstdint>
#include <string_view>

#include "tray_text.h"

namespace orvanite::tray {

// The widest rate text the column is sized for, so the image keeps its width.
inline constexpr std::string_view NETWORK_REFERENCE_TEXT = "999.9 KB/s";

Image rasterize_network_stack(const Font& font, std::string_view up, std::string_view down,
                              uint32_t height, float px);

}  // namespace orvanite::tray
