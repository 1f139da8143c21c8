// The popup under the menu-bar item, and the small window operations the
// shell and the commands share. Main thread only; none of them fails.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "framework/app_handle.h"
#include "models.h"

namespace orvanite::tray {

// Blur is ignored for this long after each click on the item.
inline constexpr std::chrono::milliseconds POPUP_BLUR_GUARD{350};

// Set on every click on the item; read, never cleared, by on_popup_blur.
struct PopupBlurGuard {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> until;
};
extern PopupBlurGuard POPUP_SUPPRESS_BLUR_UNTIL;

struct PopupPlacement {
  double x = 0;  // physical pixels
  double y = 0;
  double scale = 1;
};

// Where the popup goes: under the item, or above it when it does not fit
// below, kept on the monitor. `monitor` none means there is none.
PopupPlacement place_popup(const framework::TrayRect& item, framework::PhysicalPosition click,
                           const std::optional<framework::Monitor>& monitor,
                           const std::optional<framework::PhysicalSize>& popup_outer);

void toggle_popup_window(framework::AppHandle& app, const framework::TrayRect& item,
                         framework::PhysicalPosition click);
void on_popup_blur(framework::AppHandle& app);
void show_main_window(framework::AppHandle& app);
void apply_window_appearance(framework::AppHandle& app, const models::AppSettings& settings);

}  // namespace orvanite::tray
