// The words of the menu-bar title: one text per metric, the plain title, and
// the parts the title image is laid out from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models.h"
#include "tray_text.h"

namespace orvanite::tray {

std::optional<std::string> metric_text(models::TrayMetric metric,
                                       const models::SystemSnapshot& snapshot,
                                       models::TemperatureUnit unit);

std::string format_title(const models::SystemSnapshot& snapshot,
                         const models::TraySettings& tray);

std::string format_bps_tray(double bps);

// `anim_width` is the animated battery body width, 0 when no animation runs.
std::vector<TrayIconPart> tray_metric_layout(const models::SystemSnapshot& snapshot,
                                             const models::TraySettings& tray,
                                             float anim_width);

// The percent a battery glyph shows for a charge: rounded, a half away from
// zero, and kept to 0..100; NaN gives 0.
uint8_t glyph_percent(double charge);

}  // namespace orvanite::tray
