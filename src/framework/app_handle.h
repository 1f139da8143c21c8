// The application as the system's own code sees it: windows, events, state,
// the menu-bar item and the main thread, without any toolkit type.
// The Qt application implements it; tests implement it with a double.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/managed_state.h"
#include "result.h"

namespace orvanite::framework {

using Json = nlohmann::json;

// JSON text its writer made, handed to the pages unchanged: its keys stay in
// the order written.
struct JsonText {
  std::string text;
  Json parsed() const { return Json::parse(text); }
};

enum class Theme { Light, Dark };

struct PhysicalPosition {
  double x = 0;
  double y = 0;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
};
struct PhysicalSize {
  double width = 0;
  double height = 0;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
};

inline LogicalPosition to_logical(PhysicalPosition p, double scale) { return {p.x / scale, p.y / scale}; }
inline LogicalSize to_logical(PhysicalSize s, double scale) { return {s.width / scale, s.height / scale}; }

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// Straight (not premultiplied) RGBA, 8 bits a channel, rows top to bottom.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1;
};

// A window's calls belong on the main thread, except is_visible, is_minimized
// and theme: from any other thread they answer what the main thread last
// published, so no thread but the main one ever reads a widget.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status unminimize() = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<bool> is_decorated() const = 0;
  virtual Result<bool> is_resizable() const = 0;
  virtual Result<bool> is_always_on_top() const = 0;

  virtual Result<double> scale_factor() const = 0;
  virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Result<PhysicalPosition> inner_position() const = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  // Sizes are inner sizes; positions are outer positions.
  virtual Status set_size(LogicalSize size) = 0;
  virtual Status set_position(LogicalPosition position) = 0;
  virtual Result<std::optional<Monitor>> current_monitor() const = 0;

  virtual Result<Theme> theme() const = 0;
  // No theme: follow the system.
  virtual Status set_theme(std::optional<Theme> theme) = 0;

  virtual Status set_background_color(Rgba colour) = 0;
  virtual Status set_webview_background_color(Rgba colour) = 0;
  virtual Status start_dragging() = 0;
};

enum class WindowEventKind { CloseRequested, Focused, ThemeChanged };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  bool focused = false;        // Focused: gained (true) or lost (false)
  Theme theme = Theme::Light;  // ThemeChanged: the new theme

  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

// The last event before the process ends, whatever ended it.
enum class RunEvent { Exit };

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayRect {
  PhysicalPosition position;
  PhysicalSize size;
};

struct TrayClickEvent {
  std::string id;
  MouseButton button = MouseButton::Left;
  MouseButtonState button_state = MouseButtonState::Up;
  TrayRect rect;              // the item's frame
  PhysicalPosition position;  // where the click happened
};

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool separator = false;
  bool enabled = true;

  static MenuEntry item(std::string id, std::string text) { return {std::move(id), std::move(text), false, true}; }
  static MenuEntry divider() { return {"", "", true, true}; }
};

class AppHandle;

struct TrayConfig {
  std::string id;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = true;
  std::string tooltip;
  std::string title;
  std::optional<RgbaImage> icon;
  bool icon_as_template = false;
  std::function<void(AppHandle&, const std::string& item_id)> on_menu_event;
  std::function<void(AppHandle&, const TrayClickEvent&)> on_tray_event;
};

// The menu-bar item. Its calls belong on the main thread.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  // The title in words, also while an image stands for it: for a tray that
  // cannot show the title as it is (a small square system-tray icon shows it
  // as its tooltip). Items that show the title itself ignore it.
  virtual Status set_title_text(std::string_view text) {
    (void)text;
    return ok_status();
  }

  virtual Status set_title(std::string_view title) = 0;
  // No image removes the icon.
  virtual Status set_icon(std::optional<RgbaImage> icon) = 0;
  virtual Status set_icon_as_template(bool is_template) = 0;
  virtual Status set_tooltip(std::string_view tooltip) = 0;
  // Takes the item off the menu bar for good, at the start of an exit; the
  // calls above then change nothing that shows.
  virtual void remove() = 0;
};

enum class ActivationPolicy { Regular, Accessory };

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Null when no window has that label.
  virtual Window* get_window(std::string_view label) = 0;
  // Sends the event with its payload to every window; callable from any thread.
  virtual Status emit(std::string_view event, const Json& payload) = 0;
  // The same with JSON text, which reaches the pages as it is.
  virtual Status emit_text(std::string_view event, const JsonText& payload) { return emit(event, payload.parsed()); }
  // The same for an event that tells a state, of which a page needs only the
  // newest: a window that is not shown gets none of it until it is shown, and
  // then only the newest.
  virtual Status emit_latest(std::string_view event, const JsonText& payload) { return emit_text(event, payload); }
  // Queues the function on the main thread; callable from any thread.
  virtual Status run_on_main_thread(std::function<void()> fn) = 0;

  virtual Result<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;
  // Callable from any thread: off the main thread, the primary monitor as the
  // main thread last published it.
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;

  virtual Result<std::shared_ptr<TrayItem>> create_tray(TrayConfig config) = 0;
  virtual Status set_activation_policy(ActivationPolicy policy) = 0;

  // Ends the event loop; the run event Exit follows, then the process ends
  // with the status (or starts again after restart()).
  virtual void exit(int status) = 0;
  virtual void restart() = 0;

  virtual const std::string& package_version() const = 0;
  virtual const std::optional<RgbaImage>& default_window_icon() const = 0;
  virtual std::filesystem::path app_data_dir() const = 0;

  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return states().manage<T>(std::move(value));
  }
  template <class T>
  T& state() const {
    return states().state<T>();
  }
  template <class T>
  T* try_state() const {
    return states().try_state<T>();
  }

  virtual StateRegistry& states() const = 0;
};

}  // namespace orvanite::framework
