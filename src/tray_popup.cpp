/*
 * Positions and toggles the popup window under the menu-bar item, and runs the small main-window
 * operations. Every click arms the shared blur guard before toggling, and on_popup_blur checks it,
 * so a blur within POPUP_BLUR_GUARD of a click does not hide the popup. place_popup works in
 * physical pixels, and toggle_popup_window divides its result by the scale to get the logical
 * position it sets. Window calls ignore their results.
 */
#include "tray_popup.h"

#include <algorithm>
#include <cmath>

#include "app_config.h"
#include "telemetry.h"
#include "tray_item.h"

namespace orvanite::tray {

namespace fw = framework;

PopupBlurGuard POPUP_SUPPRESS_BLUR_UNTIL;

namespace {

constexpr fw::Rgba TRANSPARENT{0, 0, 0, 0};

// A monitor under the click wins, then the primary one; a failed or empty lookup falls through to
// the next choice.
std::optional<fw::Monitor> monitor_for_click(fw::AppHandle& app, fw::PhysicalPosition click) {
  auto at_point = app.monitor_from_point(click.x, click.y);
  if (at_point && *at_point) return **at_point;
  auto primary = app.primary_monitor();
  if (primary && *primary) return **primary;
  return std::nullopt;
}

}  // namespace

PopupPlacement place_popup(const fw::TrayRect& item, fw::PhysicalPosition click,
                           const std::optional<fw::Monitor>& monitor,
                           const std::optional<fw::PhysicalSize>& popup_outer) {
  // With no monitor the scale is 1; the default popup size is 320 by 480 logical pixels, scaled to
  // physical.
  const double s = monitor ? monitor->scale_factor : 1.0;

  double pw, ph;
  if (popup_outer) {
    pw = popup_outer->width;
    ph = popup_outer->height;
  } else {
    pw = std::round(320 * s);
    ph = std::round(480 * s);
  }

  double rx = item.position.x, ry = item.position.y, rw = item.size.width, rh = item.size.height;
  // A zero-sized item frame becomes a 24-pixel square centred on the click.
  if (rw < 1 || rh < 1) {
    rx = click.x - 12;
    ry = click.y - 12;
    rw = 24;
    rh = 24;
  }

  double mx, my, mw, mh;
  if (monitor) {
    mx = monitor->position.x;
    my = monitor->position.y;
    mw = monitor->size.width;
    mh = monitor->size.height;
  } else {
    // With no monitor, the bounds are a 1200 by 900 area starting 400 left of and 40 above the
    // click.
    mx = click.x - 400;
    my = click.y - 40;
    mw = 1200;
    mh = 900;
  }

  // A frame that does not sit in the menu bar is replaced by one that does,
  // centred on the click.
  if (ry > my + 48 * s || ry + rh < my - 8) {
    rw = std::max(rw, 24 * s);
    rx = click.x - rw / 2;
    // The new frame ends at the monitor's top edge, so the popup then opens 4 * s below that edge.
    ry = my - 24 * s;
    rh = 24 * s;
  }

  pw = std::max(pw, 1.0);
  ph = std::max(ph, 1.0);
  // When the popup is larger than the monitor, these limits pin it to the monitor's left or top
  // edge.
  const double max_x = std::max(mx + mw - pw, mx);
  const double max_y = std::max(my + mh - ph, my);

  const double below = ry + rh + 4 * s;
  // Example: monitor at 0,0, 2880 by 1800, s 2; item at x 2000, y 0, 60 by 48; popup 640 by 960.
  // below is 56, and 56 + 960 fits, so y is 56. x is 2000 - 290 = 1710, inside 0..2240.
  double y = below + ph > my + mh ? ry - 4 * s - ph : below;
  double x = rx + (rw - pw) / 2;
  x = std::clamp(x, mx, max_x);
  y = std::clamp(y, my, max_y);
  return {x, y, s};
}

void toggle_popup_window(fw::AppHandle& app, const fw::TrayRect& item, fw::PhysicalPosition click) {
  {
    // The guard is armed on every click, whether the popup then hides or shows.
    std::lock_guard lock(POPUP_SUPPRESS_BLUR_UNTIL.mutex);
    POPUP_SUPPRESS_BLUR_UNTIL.until = std::chrono::steady_clock::now() + POPUP_BLUR_GUARD;
  }

  fw::Window* popup = app.get_window(POPUP_WINDOW);
  if (!popup) return;
  auto visible = popup->is_visible();
  if (visible && *visible) {
    (void)popup->hide();
    return;
  }

  popup = app.get_window(POPUP_WINDOW);
  if (!popup) return;
  (void)popup->set_background_color(TRANSPARENT);
  (void)popup->set_webview_background_color(TRANSPARENT);

  auto monitor = monitor_for_click(app, click);
  auto outer = popup->outer_size();
  auto place = place_popup(item, click, monitor, outer ? std::optional(*outer) : std::nullopt);

  // The placement is in physical pixels; dividing by the scale gives the logical position the
  // window is given.
  const fw::LogicalPosition at{place.x / place.scale, place.y / place.scale};
  (void)popup->set_position(at);
  (void)popup->show();
  // Showing may move the window; put it back where it belongs.
  (void)popup->set_position(at);
  (void)popup->set_focus();
  window_opened(app);

  telemetry::report_view(app, telemetry::POPUP_SCREEN);
}

void on_popup_blur(fw::AppHandle& app) {
  {
    std::lock_guard lock(POPUP_SUPPRESS_BLUR_UNTIL.mutex);
    const auto& until = POPUP_SUPPRESS_BLUR_UNTIL.until;
    // Inside the guard period the blur is ignored; the lock is released before the popup is
    // hidden.
    if (until && *until > std::chrono::steady_clock::now()) return;
  }
  if (fw::Window* popup = app.get_window(POPUP_WINDOW)) (void)popup->hide();
}

void show_main_window(fw::AppHandle& app) {
  fw::Window* main = app.get_window(MAIN_WINDOW);
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
  window_opened(app);
  if (auto* client = app.try_state<telemetry::Telemetry>()) telemetry::report_view(app, client->main_screen());
}

void apply_window_appearance(fw::AppHandle& app, const models::AppSettings& settings) {
  fw::Window* main = app.get_window(MAIN_WINDOW);
  if (!main) return;
  std::optional<fw::Theme> theme;
  // System passes no theme; Dark and Light pass that theme.
  switch (settings.appearance) {
    case models::AppearanceMode::System: break;
    case models::AppearanceMode::Dark: theme = fw::Theme::Dark; break;
    case models::AppearanceMode::Light: theme = fw::Theme::Light; break;
  }
  (void)main->set_theme(theme);
}

}  // namespace orvanite::tray
