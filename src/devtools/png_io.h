// RGBA PNG files for the title renderer's development tools and golden images.
#pragma once

#include <optional>
#include <string>

#include "tray_text.h"

namespace orvanite::devtools {

bool write_png(const std::string& path, const tray::Image& image);
std::optional<tray::Image> read_png(const std::string& path);

}  // namespace orvanite::devtools
