/*
 * Decides whether a window, the device list or the GPU load is on screen now, from the window
 * state and the tray and popup settings. A metric counts as shown when the tray icon is on and
 * lists it, when the main window is up, or when the popup is up and holds its widget.
 */
#include "on_screen.h"

#include <algorithm>

#include "app_config.h"

namespace orvanite {

namespace {

bool holds(const std::vector<models::TrayMetric>& list, models::TrayMetric metric) {
  return std::find(list.begin(), list.end(), metric) != list.end();
}

bool shown_by(framework::AppHandle& app, const models::AppSettings& settings, models::TrayMetric metric) {
  if (settings.tray.showIcon && holds(settings.tray.metrics, metric)) return true;
  if (window_on_screen(app, MAIN_WINDOW)) return true;
  return holds(settings.popup.widgets, metric) && window_on_screen(app, POPUP_WINDOW);
}

}  // namespace

bool window_on_screen(framework::AppHandle& app, const char* label) {
  framework::Window* window = app.get_window(label);
  if (window == nullptr) return false;
  auto visible = window->is_visible();
  // An unknown visibility counts as hidden, but an unknown minimised state below counts as on
  // screen.
  if (!visible || !*visible) return false;
  auto minimized = window->is_minimized();
  return !minimized || !*minimized;
}

bool devices_on_screen(framework::AppHandle& app, const models::AppSettings& settings) {
  return shown_by(app, settings, models::TrayMetric::DeviceCharge);
}

bool gpu_load_on_screen(framework::AppHandle& app, const models::AppSettings& settings) {
  return shown_by(app, settings, models::TrayMetric::GpuLoad);
}

}  // namespace orvanite
