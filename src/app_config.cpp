/*
 * Builds the desktop framework's application configuration: product identity and version, the two
 * windows, the operations the page may call, the page's content security policy, the updater's
 * endpoint and key, icons and the bundled web assets. build_app_config assembles the result from
 * the small helpers in the anonymous namespace and returns an error only when the version is not a
 * semantic version. The backend host and the updater key come from the build. When the build does
 * not define them, fixed defaults apply.
 */
#include "app_config.h"

#include <fmt/format.h>

namespace orvanite {

namespace {

using framework::LogicalPosition;
using framework::LogicalSize;
using framework::Rgba;
using framework::TitleBarStyle;
using framework::WindowConfig;

// Release settings, chosen when the program is built.
#ifndef ORVANITE_BACKEND_HOST
#define ORVANITE_BACKEND_HOST "backend.orvanite.invalid"
#endif
#ifndef ORVANITE_UPDATER_PUBKEY
#define ORVANITE_UPDATER_PUBKEY ""
#endif

// The main window starts hidden at 1000 × 780 logical pixels, with a 720 × 560 minimum. It has a
// transparent overlay title bar with the title hidden and the window buttons placed at (14, 18),
// stays out of the taskbar and accepts the first click.
WindowConfig main_window() {
  WindowConfig w;
  w.label = MAIN_WINDOW;
  w.title = "Orvanite";
  w.size = LogicalSize{1000, 780};
  w.min_size = LogicalSize{720, 560};
  w.resizable = true;
  w.visible = false;
  w.focus = true;
  w.decorations = true;
  w.shadow = true;
  w.always_on_top = false;
  w.transparent = true;
  w.title_bar_style = TitleBarStyle::Overlay;
  w.hidden_title = true;
  w.traffic_light_position = LogicalPosition{14, 18};
  w.skip_taskbar = true;
  w.accept_first_mouse = true;
  return w;
}

// The popup is a fixed 360 × 300 window with no border or shadow, kept above other windows. It is
// fully transparent (alpha 0) behind its page and is hidden and unfocused when created.
WindowConfig popup_window() {
  WindowConfig w;
  w.label = POPUP_WINDOW;
  w.title = "Orvanite Popup";
  w.size = LogicalSize{360, 300};
  w.resizable = false;
  w.visible = false;
  w.focus = false;
  w.decorations = false;
  w.shadow = false;
  w.always_on_top = true;
  w.transparent = true;
  w.background_color = Rgba{0, 0, 0, 0};
  w.title_bar_style = TitleBarStyle::Visible;
  w.skip_taskbar = true;
  w.accept_first_mouse = true;
  return w;
}

// Turns each operation into a permission string for one module, in the order given. For example,
// granted("os", {"arch", "locale"}) gives "os:allow-arch" and "os:allow-locale".
std::vector<std::string> granted(const std::string& module, std::initializer_list<const char*> operations) {
  std::vector<std::string> out;
  for (const char* op : operations) out.push_back(module + ":allow-" + op);
  return out;
}

// The framework operations the page may call, by module.
std::vector<std::string> page_permissions() {
  std::vector<std::vector<std::string>> modules = {
      granted("core:app", {"bundle-type", "identifier", "name", "version", "tauri-version",
                           "register-listener", "remove-listener", "supports-multiple-windows"}),
      granted("core:event", {"emit", "emit-to", "listen", "unlisten"}),
      granted("core:window",
              {"available-monitors", "current-monitor", "primary-monitor", "monitor-from-point", "cursor-position",
               "get-all-windows", "inner-position", "outer-position", "inner-size", "outer-size", "is-fullscreen",
               "is-minimized", "is-maximized", "is-focused", "is-decorated", "is-resizable", "is-maximizable",
               "is-minimizable", "is-closable", "is-visible", "is-enabled", "is-always-on-top", "scale-factor",
               "theme", "title", "activity-name", "scene-identifier", "internal-toggle-maximize", "center", "close",
               "hide", "set-focus", "set-position", "set-size", "set-theme", "show", "start-dragging"}),
      granted("core:webview", {"get-all-webviews", "internal-toggle-devtools", "webview-position", "webview-size"}),
      granted("core:path", {"basename", "dirname", "extname", "is-absolute", "join", "normalize", "resolve",
                            "resolve-directory"}),
      granted("core:image", {"new", "from-bytes", "from-path", "rgba", "size"}),
      granted("core:menu", {"new", "create-default", "append", "prepend", "insert", "remove", "remove-at", "items",
                            "get", "popup", "is-enabled", "set-enabled", "is-checked", "set-checked", "text",
                            "set-text", "set-icon", "set-accelerator", "set-as-app-menu", "set-as-window-menu",
                            "set-as-windows-menu-for-nsapp", "set-as-help-menu-for-nsapp"}),
      granted("core:tray", {"new", "get-by-id", "remove-by-id", "set-icon", "set-icon-as-template", "set-menu",
                            "set-show-menu-on-left-click", "set-temp-dir-path", "set-title", "set-tooltip",
                            "set-visible"}),
      granted("core:resources", {"close"}),
      granted("autostart", {"enable", "disable", "is-enabled"}),
      granted("opener", {"open-url", "reveal-item-in-dir"}),
      granted("os", {"arch", "exe-extension", "family", "locale", "os-type", "platform", "version"}),
      granted("process", {"exit", "restart"}),
      granted("shell", {"open"}),
      granted("store", {"load", "get-store", "get", "set", "has", "delete", "clear", "reset", "keys", "values",
                        "entries", "length", "reload", "save"}),
      granted("updater", {"check", "download", "install", "download-and-install"}),
  };
  // The per-module lists are joined, in module order, into the single list the capability takes.
  std::vector<std::string> all;
  for (auto& m : modules) all.insert(all.end(), m.begin(), m.end());
  return all;
}

// The page runs its own scripts and styles only, never evaluates text as
// code, reaches nothing on this machine, and talks to the announcement
// service on the backend (over HTTPS and its realtime socket).
std::string content_security_policy() {
  // fmt fills both {0} places with the backend host, so HTTPS and secure-websocket connections may
  // go only to that host besides the page's own origin. Objects, frames, base URLs and form
  // submissions are all refused.
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
      "connect-src 'self' https://{0} wss://{0}; object-src 'none'; frame-src 'none'; base-uri 'none'; "
      "form-action 'none'",
      ORVANITE_BACKEND_HOST);
}

}  // namespace

Result<framework::AppConfig> build_app_config() {
  framework::AppConfig c;
  c.product_name = PRODUCT_NAME;
  c.version = APP_VERSION;
  // The version is checked right after it is set. A failing check returns an error that names the
  // rejected version.
  if (!framework::is_semantic_version(c.version)) return err(fmt::format("invalid version {}", c.version));
  c.identifier = BUNDLE_IDENTIFIER;
  c.package_name = PACKAGE_NAME;
  c.description = "Orvanite \u2014 battery, fans, temps & Apple devices in the menu bar";
  c.macos_private_api = true;  // transparent windows need it on macOS
  c.content_security_policy = content_security_policy();
  c.dev_url = "http://localhost:1420";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.windows = {main_window(), popup_window()};
  // One capability, "default", grants the whole permission list to both windows.
  c.capabilities = {framework::Capability{"default", {MAIN_WINDOW, POPUP_WINDOW}, page_permissions()}};
  // The updater is active, with its own dialog turned off.
  c.updater.active = true;
  c.updater.dialog = false;
  // The single update endpoint joins the backend host, the manifest path and the project
  // identifier, which is passed as a query parameter.
  c.updater.endpoints = {
      fmt::format("https://{}{}?project={}", ORVANITE_BACKEND_HOST, UPDATE_MANIFEST_PATH, BACKEND_PROJECT_ID)};
  c.updater.pubkey = ORVANITE_UPDATER_PUBKEY;
  c.assets = web_assets();
  c.window_icon_asset = "/app-icon.png";
  return c;
}

}  // namespace orvanite
