// The framework operations a page may call when its capability grants them:
// its own window, the app, OS information, process, launch at login and the
// URL opener.
#include <algorithm>

#include <fmt/format.h>

#include "framework/autostart.h"
#include "framework/opener.h"
#include "framework/os_info.h"
#include "framework/qt_app.h"
#include "framework/qt_internal.h"
#include "framework/qt_window.h"

namespace orvanite::framework::qt {

// The operations a page may call when its capability grants them.
void QtApp::add_framework_commands() {
  // "set_size" is granted by "core:window:allow-set-size".
  auto window_op = [this](std::string name, std::function<CommandResult(QtWindow&, Invocation&)> fn) {
    // The command keeps its underscores while the permission uses dashes: "set_size" gives
    // "plugin:window|set_size" and "core:window:allow-set-size", and "internal_toggle_maximize"
    // gives "core:window:allow-internal-toggle-maximize".
    std::string permission = "core:window:allow-" + name;
    std::replace(permission.begin(), permission.end(), '_', '-');
    router_.add_granted("plugin:window|" + name, std::move(permission), CommandMode::Sync,
                        [this, fn = std::move(fn)](Invocation& inv) -> CommandResult {
                          // The window acted on is always the caller's own, looked up by
                          // inv.window_label, so no page can reach another window.
                          auto it = windows_.find(inv.window_label);
                          if (it == windows_.end()) return err("window not found");
                          return fn(*it->second, inv);
                        });
  };
  // Turns a Status into a command result: JSON null on success, otherwise the error text.
  auto unit = [](Status s) -> CommandResult {
    if (!s) return err(s.error());
    return Json(nullptr);
  };
  window_op("show", [unit](QtWindow& w, Invocation&) { return unit(w.show()); });
  window_op("hide", [unit](QtWindow& w, Invocation&) { return unit(w.hide()); });
  window_op("set_focus", [unit](QtWindow& w, Invocation&) { return unit(w.set_focus()); });
  window_op("start_dragging", [unit](QtWindow& w, Invocation&) { return unit(w.start_dragging()); });
  window_op("internal_toggle_maximize", [unit](QtWindow& w, Invocation&) { return unit(w.toggle_maximize()); });
  window_op("is_visible", [](QtWindow& w, Invocation&) -> CommandResult {
    return Json(*w.is_visible());
  });
  // The reference capture is used only while this function runs. The query is copied into each
  // command, which returns its bool or passes on its error.
  auto flag = [&](const std::string& name, Result<bool> (QtWindow::*query)() const) {
    window_op(name, [query](QtWindow& w, Invocation&) -> CommandResult {
                auto v = (w.*query)();
                if (!v) return err(v.error());
                return Json(*v);
              });
  };
  flag("is_minimized", &QtWindow::is_minimized);
  flag("is_focused", &QtWindow::is_focused);
  flag("is_decorated", &QtWindow::is_decorated);
  flag("is_resizable", &QtWindow::is_resizable);
  flag("is_always_on_top", &QtWindow::is_always_on_top);
  window_op("scale_factor", [](QtWindow& w, Invocation&) -> CommandResult {
    return Json(*w.scale_factor());
  });
  window_op("inner_size", [](QtWindow& w, Invocation&) -> CommandResult {
    auto s = *w.inner_size();
    return Json{{"width", s.width}, {"height", s.height}};
  });
  window_op("outer_size", [](QtWindow& w, Invocation&) -> CommandResult {
    auto s = *w.outer_size();
    return Json{{"width", s.width}, {"height", s.height}};
  });
  // Both arguments must be numbers; width is checked first, and its error is the one returned when
  // both are wrong.
  window_op("set_size", [unit](QtWindow& w, Invocation& inv) -> CommandResult {
    auto width = inv.arg_f64("width");
    if (!width) return err(width.error());
    auto height = inv.arg_f64("height");
    if (!height) return err(height.error());
    return unit(w.set_size({*width, *height}));
  });
  window_op("theme", [](QtWindow& w, Invocation&) -> CommandResult {
    return Json(theme_text(*w.theme()));
  });
  window_op("set_theme", [unit](QtWindow& w, Invocation& inv) -> CommandResult {
    // The match is case-sensitive: null clears the theme to none, "dark" and "light" set it,
    // "Dark" gets the unknown-variant error, and a number or object gets the invalid-type error.
    auto theme = inv.arg("theme", [](const Json& v) -> Result<std::optional<Theme>> {
      if (v.is_null()) return std::optional<Theme>();
      if (v == "dark") return std::optional<Theme>(Theme::Dark);
      if (v == "light") return std::optional<Theme>(Theme::Light);
      if (v.is_string())
        return err(fmt::format("unknown variant `{}`, expected `light` or `dark`", v.get<std::string>()));
      return err(fmt::format("invalid type: {}, expected string or map", unexpected_value(v)));
    });
    if (!theme) return err(theme.error());
    return unit(w.set_theme(*theme));
  });

  // These read config_ each time they are called.
  router_.add_granted("plugin:app|version", "core:app:allow-version", CommandMode::Sync,
                      [this](Invocation&) -> CommandResult { return Json(config_.version); });
  router_.add_granted("plugin:app|name", "core:app:allow-name", CommandMode::Sync,
                      [this](Invocation&) -> CommandResult { return Json(config_.product_name); });
  router_.add_granted("plugin:app|identifier", "core:app:allow-identifier", CommandMode::Sync,
                      [this](Invocation&) -> CommandResult { return Json(config_.identifier); });

  // A plugin's commands are registered only when it is listed in plugins_, so calls to an unlisted
  // plugin's commands reach no handler.
  auto has = [this](Plugin p) { return std::find(plugins_.begin(), plugins_.end(), p) != plugins_.end(); };
  if (has(Plugin::OsInfo)) {
    router_.add_granted("plugin:os|locale", "os:allow-locale", CommandMode::Sync, [](Invocation&) -> CommandResult {
      auto l = os_locale();
      // A locale that cannot be found is returned as null.
      return l ? Json(*l) : Json(nullptr);
    });
    router_.add_granted("plugin:os|platform", "os:allow-platform", CommandMode::Sync,
                        [](Invocation&) -> CommandResult { return Json(os_platform()); });
    router_.add_granted("plugin:os|arch", "os:allow-arch", CommandMode::Sync,
                        [](Invocation&) -> CommandResult { return Json(os_arch()); });
  }
  if (has(Plugin::Process)) {
    router_.add_granted("plugin:process|exit", "process:allow-exit", CommandMode::Sync,
                        [this](Invocation& inv) -> CommandResult {
                          // A null code means 0, a whole number is used as given, and anything
                          // else, such as 1.5 or "1", is an error.
                          auto code = inv.arg("code", [](const Json& v) -> Result<int> {
                            if (v.is_null()) return 0;
                            if (v.is_number_integer()) return v.get<int>();
                            return err(fmt::format("invalid type: {}, expected i32", unexpected_value(v)));
                          });
                          if (!code) return err(code.error());
                          exit(*code);
                          return Json(nullptr);
                        });
    router_.add_granted("plugin:process|restart", "process:allow-restart", CommandMode::Sync,
                        [this](Invocation&) -> CommandResult {
                          // The reply goes out before the loop ends, because restart only asks the
                          // loop to quit.
                          restart();
                          return Json(nullptr);
                        });
  }
  if (has(Plugin::LaunchAtLogin)) {
    router_.add_granted("plugin:autostart|enable", "autostart:allow-enable", CommandMode::Sync,
                        [this, unit](Invocation&) { return unit(state<LaunchAtLogin>().enable()); });
    router_.add_granted("plugin:autostart|disable", "autostart:allow-disable", CommandMode::Sync,
                        [this, unit](Invocation&) { return unit(state<LaunchAtLogin>().disable()); });
    router_.add_granted("plugin:autostart|is_enabled", "autostart:allow-is-enabled", CommandMode::Sync,
                        [this](Invocation&) -> CommandResult {
                          auto on = state<LaunchAtLogin>().is_enabled();
                          if (!on) return err(on.error());
                          return Json(*on);
                        });
  }
  // One handler serves both the opener and the shell command; only the names and permissions
  // differ.
  auto open_cmd = [unit](Invocation& inv) -> CommandResult {
    auto url = inv.arg_string("url");
    if (!url) return err(url.error());
    return unit(open_url(*url));
  };
  if (has(Plugin::Opener)) router_.add_granted("plugin:opener|open_url", "opener:allow-open-url", CommandMode::Sync, open_cmd);
  if (has(Plugin::Shell)) router_.add_granted("plugin:shell|open", "shell:allow-open", CommandMode::Sync, open_cmd);
  if (has(Plugin::Updater)) add_updater_commands();
}

}  // namespace orvanite::framework::qt
