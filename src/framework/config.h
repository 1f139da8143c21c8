// The application configuration the framework builds an application from.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "framework/assets.h"

namespace orvanite::framework {

enum class TitleBarStyle { Visible, Transparent, Overlay };

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url = "index.html";  // relative to the embedded assets
  LogicalSize size{800, 600};
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<LogicalPosition> position;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool focusable = true;
  bool visible = true;
  bool focus = true;  // focused when created
  bool decorations = true;
  bool shadow = true;
  bool always_on_top = false;
  bool transparent = false;
  std::optional<Rgba> background_color;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool allow_link_preview = true;
  std::optional<Theme> theme;
  // macOS window chrome; kept so the configuration is the same everywhere,
  // applied only where the platform has it.
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  std::optional<LogicalPosition> traffic_light_position;
  bool accept_first_mouse = false;
};

// Which framework operations the pages in some windows may call.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

struct UpdaterConfig {
  bool active = false;
  bool dialog = true;
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct BundleConfig {
  std::vector<std::string> icons;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-DNS bundle identifier
  std::string package_name;
  std::string description;
  bool macos_private_api = false;
  std::optional<std::string> content_security_policy;
  std::string dev_url;
  BundleConfig bundle;
  std::vector<WindowConfig> windows;
  std::vector<Capability> capabilities;
  UpdaterConfig updater;
  std::span<const EmbeddedAsset> assets;
  // The asset whose pixels are the windows' default icon.
  std::string window_icon_asset;
};

// True for "MAJOR.MINOR.PATCH" with an optional "-pre.release" and "+build".
bool is_semantic_version(std::string_view text);

}  // namespace orvanite::framework
