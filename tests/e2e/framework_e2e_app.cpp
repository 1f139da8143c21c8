// A small application on the framework, with the real configuration and the
// real embedded page, that the end-to-end test drives.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app_config.h"
#include "framework/application.h"

using namespace orvanite;
using namespace orvanite::framework;

namespace {

// Every button other than Left and Right is reported as "Middle", so any further enumerator would
// also come out as "Middle".
const char* button_name(MouseButton b) {
  return b == MouseButton::Left ? "Left" : b == MouseButton::Right ? "Right" : "Middle";
}

// Flattens the tray rectangle into the x, y, width and height object that the tray-click event
// carries under "rect".
Json rect_json(const TrayRect& r) {
  return Json{{"x", r.position.x}, {"y", r.position.y}, {"width", r.size.width}, {"height", r.size.height}};
}

// Each handler returns a Json on success or err(...) with the failing step's message; the router
// passes that result back to the page that invoked the command.
CommandRouter commands() {
  CommandRouter router;
  router.sync("e2e_echo", [](Invocation& inv) -> CommandResult {
    auto text = inv.arg_string("text");
    // A missing or non-string "text" argument fails the call with the argument's own error, so
    // nothing is echoed.
    if (!text) return err(text.error());
    // The invoking window's label comes back alongside the text, so the test can tell which page
    // made the call.
    return Json{{"text", *text}, {"window", inv.window_label}};
  });
  router.async("e2e_emit", [](Invocation& inv) -> CommandResult {
    // From a worker thread: events must reach the pages from any thread.
    if (auto s = inv.app.emit("e2e://event", inv.args); !s) return err(s.error());
    // The command answers null only after emit has accepted the event; a failed emit becomes the
    // command's error instead.
    return Json(nullptr);
  });
  router.async("e2e_text", [](Invocation& inv) -> CommandResult {
    // JSON text its writer made: keys in no sorted order, which must stay.
    const JsonText text{R"({"zeta":1,"alpha":{"mid":[true,null],"first":"ü"}})"};
    // The event is sent as the literal text, not rebuilt from a Json, and the same text is also
    // the command's result, so the test can compare the event with the answer.
    if (auto s = inv.app.emit_text("e2e://text", text); !s) return err(s.error());
    return text;
  });
  router.async("e2e_latest", [](Invocation& inv) -> CommandResult {
    // From a worker thread, as the app's poll threads send their states:
    // 1, 2, ... count.
    auto count = inv.arg_u32("count");
    // An absent or invalid "count" fails before any emit; a count of 0 skips the loop and answers
    // null.
    if (!count) return err(count.error());
    // With count 3 this sends "1", "2", "3" back to back; the first emit that fails ends the loop,
    // and later numbers are never sent.
    for (uint32_t n = 1; n <= *count; ++n)
      if (auto s = inv.app.emit_latest("e2e://latest", JsonText{std::to_string(n)}); !s) return err(s.error());
    return Json(nullptr);
  });
  router.sync("e2e_show", [](Invocation& inv) -> CommandResult {
    auto label = inv.arg_string("label");
    if (!label) return err(label.error());
    Window* w = inv.app.get_window(*label);
    // An unknown label is an error naming it; the status of show() is dropped, so a show that
    // fails still answers null.
    if (!w) return err("no window " + *label);
    (void)w->show();
    return Json(nullptr);
  });
  router.async("e2e_seen_from_worker", [](Invocation& inv) -> CommandResult {
    // What a worker thread learns of the windows and the screen: what the
    // main thread published, never a widget read off its thread.
    Json out = Json::object();
    for (const char* label : {MAIN_WINDOW, POPUP_WINDOW}) {
      Window* w = inv.app.get_window(label);
      // Only the two labels the app defines are looked at, and a window that does not exist is
      // left out of the object rather than written as null.
      if (!w) continue;
      out[label] = Json{{"visible", *w->is_visible()},
                        {"minimized", *w->is_minimized()},
                        {"theme", *w->theme() == Theme::Dark ? "dark" : "light"}};
    }
    auto primary = inv.app.primary_monitor();
    // The outer check is whether the query succeeded, the inner one whether there is a primary
    // monitor; without one the "primary" key is absent.
    if (primary && *primary)
      out["primary"] = Json{{"width", (*primary)->size.width}, {"height", (*primary)->size.height}};
    return out;
  });
  router.sync("e2e_windows", [](Invocation& inv) -> CommandResult {
    Json out = Json::object();
    for (const char* label : {MAIN_WINDOW, POPUP_WINDOW}) {
      Window* w = inv.app.get_window(label);
      if (!w) continue;
      double s = *w->scale_factor();
      // The physical inner size is turned into logical units with the window's scale factor:
      // 1600x1200 at 2.0 gives 800x600, so expected sizes do not depend on the display.
      auto size = to_logical(*w->inner_size(), s);
      out[label] = Json{{"visible", *w->is_visible()},
                        {"width", size.width},
                        {"height", size.height},
                        {"decorated", *w->is_decorated()},
                        {"resizable", *w->is_resizable()},
                        {"alwaysOnTop", *w->is_always_on_top()}};
    }
    return out;
  });
  return router;
}

}  // namespace

int main() {
  auto config = build_on_thread(8 * 1024 * 1024, build_app_config);
  // A configuration failure exits with 101 and a build failure with 1, so the test can tell which
  // step failed.
  if (!config) {
    std::fprintf(stderr, "framework_e2e_app: %s\n", config.error().c_str());
    return 101;
  }
  // These variables let the test point the updater at its own endpoint and key; the endpoint
  // replaces the whole list with one entry, and unset variables leave the configuration as built.
  if (const char* endpoint = std::getenv("ORVANITE_E2E_UPDATE_ENDPOINT")) config->updater.endpoints = {endpoint};
  if (const char* pubkey = std::getenv("ORVANITE_E2E_UPDATE_PUBKEY")) config->updater.pubkey = pubkey;
  Builder builder;
  builder.plugin(Plugin::Opener)
      .plugin(Plugin::Updater)
      .plugin(Plugin::Store)
      .plugin(Plugin::OsInfo)
      .plugin(Plugin::Process)
      .plugin(Plugin::Shell)
      .plugin(Plugin::LaunchAtLogin)
      .launch_at_login_args({"--hidden"})
      .commands(commands())
      .on_window_event([](AppHandle&, const std::string&, WindowEvent& ev) {
        // Every close request is vetoed, so closing a window never takes the window away.
        if (ev.kind == WindowEventKind::CloseRequested) ev.prevent_close();
      })
      .setup([](AppHandle& app) -> Status {
        TrayConfig tray;
        tray.id = "main";
        tray.tooltip = "Orvanite";
        tray.title = "e2e";
        tray.icon = app.default_window_icon();
        tray.icon_as_template = true;
        tray.menu_on_left_click = false;
        tray.menu = {MenuEntry::item("show", "Orvanite"), MenuEntry::divider(), MenuEntry::item("quit", "Quit")};
        tray.on_menu_event = [](AppHandle& a, const std::string& id) { (void)a.emit("e2e://menu", Json{{"id", id}}); };
        tray.on_tray_event = [](AppHandle& a, const TrayClickEvent& ev) {
          (void)a.emit("e2e://tray-click",
                       Json{{"id", ev.id},
                            {"button", button_name(ev.button)},
                            {"state", ev.button_state == MouseButtonState::Up ? "Up" : "Down"},
                            {"rect", rect_json(ev.rect)},
                            {"position", {{"x", ev.position.x}, {"y", ev.position.y}}}});
        };
        auto item = app.create_tray(std::move(tray));
        // A tray that cannot be created fails setup with its error; otherwise the item is handed
        // to app.manage, which keeps it beyond this lambda.
        if (!item) return err(item.error());
        app.manage(std::move(*item));
        return ok_status();
      });
  auto app = builder.build(*config);
  if (!app) {
    std::fprintf(stderr, "error while building the test application: %s\n", app.error().c_str());
    return 1;
  }
  // The value run returns becomes the process's exit code.
  return (*app)->run([](AppHandle& app, RunEvent event) {
    // Leaves a trace the test can see after the process has gone.
    if (event == RunEvent::Exit) std::ofstream(app.app_data_dir() / "exit-event") << "exit\n";
  });
}
