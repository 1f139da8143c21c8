// Words of the menu-bar item: metric texts, the plain title and the title layout.
#pragma once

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

}  // namespace orvanite::tray
