// A recording test double of the application handle, its windows and its
// menu-bar item, and a backend of fakes, all writing into one ordered log so
// a test can check what happened and in which order.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backend.h"
#include "framework/app_handle.h"
#include "framework/autostart.h"
#include "framework/store.h"
#include "platform/macos/helper_proto.h"

namespace orvanite::testing {

namespace fw = framework;

// Lines are appended under a mutex, so threads started by managed state and the test thread can
// log at the same time.
class Log {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy, so a caller can go through it while other threads keep adding lines.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines so far, leaving the log empty.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // Swaps in an empty vector, so each call returns only the lines added since the previous take.
    return std::exchange(lines_, {});
  }

 private:
  // Mutable so the const lines() can still lock.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Formats a double in its shortest form: 640.0 gives "640" and 0.5 gives "0.5", which keeps logged
// sizes and positions short.
inline std::string num(double v) { return fmt::format("{}", v); }

class RecWindow : public fw::Window {
 public:
  RecWindow(std::string label, Log& log) : label_(std::move(label)), log_(log) {}

  // What the window answers; an error text makes the query fail.
  Result<bool> visible = false;
  // The same size answers both the inner and the outer size queries.
  Result<fw::PhysicalSize> outer = fw::PhysicalSize{640, 960};
  Result<fw::Theme> current_theme = fw::Theme::Light;
  // Operations ("hide", "set_size", "set_background_color") that fail.
  std::set<std::string> failing;

  const std::string& label() const override { return label_; }
  Status show() override {
    // The window becomes visible only if "show" is not failing; the call is logged either way.
    if (!failing.count("show")) visible = true;
    return op("show");
  }
  Status hide() override {
    // As with show, a failing "hide" leaves the window visible.
    if (!failing.count("hide")) visible = false;
    return op("hide");
  }
  // Logged as "focus", so that is the name to put in the failing set to make it fail.
  Status set_focus() override { return op("focus"); }
  Status unminimize() override { return op("unminimize"); }
  Result<bool> is_visible() const override { return visible; }
  Result<bool> is_minimized() const override { return false; }
  Result<bool> is_focused() const override { return false; }
  Result<bool> is_decorated() const override { return false; }
  Result<bool> is_resizable() const override { return true; }
  Result<bool> is_always_on_top() const override { return false; }
  Result<double> scale_factor() const override { return 1.0; }
  Result<fw::PhysicalSize> inner_size() const override { return outer; }
  Result<fw::PhysicalSize> outer_size() const override { return outer; }
  Result<fw::PhysicalPosition> inner_position() const override { return fw::PhysicalPosition{}; }
  Result<fw::PhysicalPosition> outer_position() const override { return fw::PhysicalPosition{}; }
  Status set_size(fw::LogicalSize s) override { return op("set_size " + num(s.width) + "x" + num(s.height)); }
  Status set_position(fw::LogicalPosition p) override { return op("set_position " + num(p.x) + "," + num(p.y)); }
  Result<std::optional<fw::Monitor>> current_monitor() const override { return std::optional<fw::Monitor>(); }
  Result<fw::Theme> theme() const override { return current_theme; }
  Status set_theme(std::optional<fw::Theme> t) override {
    // No theme logs as "system", otherwise as "dark" or "light".
    return op(std::string("set_theme ") + (!t ? "system" : *t == fw::Theme::Dark ? "dark" : "light"));
  }
  Status set_background_color(fw::Rgba c) override { return op("set_background_color " + rgba(c)); }
  Status set_webview_background_color(fw::Rgba c) override { return op("set_webview_background_color " + rgba(c)); }
  Status start_dragging() override { return op("start_dragging"); }

 private:
  static std::string rgba(fw::Rgba c) { return fmt::format("{},{},{},{}", c.r, c.g, c.b, c.a); }
  // Logs first, so refused calls also appear in the log; the failing name is the first word, so
  // "set_size 400x300" fails when "set_size" is in the set.
  Status op(const std::string& what) {
    log_.add(label_ + " " + what);
    const std::string name = what.substr(0, what.find(' '));
    if (failing.count(name)) return err("window " + label_ + " refused " + name);
    return ok_status();
  }
  std::string label_;
  Log& log_;
};

class RecTray : public fw::TrayItem {
 public:
  explicit RecTray(Log& log) : log_(log) {}
  Status set_title(std::string_view title) override {
    // Each tray call logs one line and succeeds; the tray cannot be made to fail.
    log_.add("tray title \"" + std::string(title) + "\"");
    return ok_status();
  }
  Status set_icon(std::optional<fw::RgbaImage> icon) override {
    log_.add(icon ? fmt::format("tray icon {}x{}", icon->width, icon->height) : std::string("tray icon none"));
    return ok_status();
  }
  Status set_icon_as_template(bool t) override {
    log_.add(fmt::format("tray template {}", t));
    return ok_status();
  }
  Status set_tooltip(std::string_view tooltip) override {
    log_.add("tray tooltip " + std::string(tooltip));
    return ok_status();
  }
  void remove() override { log_.add("tray remove"); }

 private:
  Log& log_;
};

class RecApp : public fw::AppHandle {
 public:
  // Without a writable data directory, every store save fails: it sits
  // below a regular file, which not even root can write through.
  explicit RecApp(bool writable_data = true) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvanite-shell-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir_ / "autostart");
    if (writable_data) {
      std::filesystem::create_directories(dir_ / "data");
      data_ = dir_ / "data";
    } else {
      // Creates an empty regular file, so the data path below it cannot be created or written.
      std::FILE* f = std::fopen((dir_ / "file").c_str(), "w");
      if (f) std::fclose(f);
      data_ = dir_ / "file" / "data";
    }
    // The store collection points at the data path, whichever kind was made.
    manage(std::make_shared<fw::StoreCollection>(data_));
    // Launch at login writes its entries into the autostart directory under the temporary root.
    manage(std::make_shared<fw::LaunchAtLogin>(dir_ / "autostart", "Orvanite", "/usr/bin/orvanite",
                                               std::vector<std::string>{"--hidden"}));
  }
  ~RecApp() override {
    // Threads of the managed state stop while this double still answers
    // them; stores stop their timers before the files go.
    states_->clear();
    states_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }

  Log log;
  std::vector<std::pair<std::string, fw::Json>> emitted;
  // Monitor answers: the one at a point and the primary one.
  Result<std::optional<fw::Monitor>> at_point = std::optional<fw::Monitor>();
  Result<std::optional<fw::Monitor>> primary = std::optional<fw::Monitor>();
  std::optional<std::string> tray_error;
  std::optional<fw::TrayConfig> tray_config;
  std::optional<fw::RgbaImage> icon;
  // Work for the main thread is only queued here, and runs when a test calls it.
  std::deque<std::function<void()>> main_queue;

  RecWindow& add_window(const std::string& label) {
    // Adding a label that already exists replaces that window; the map holds pointers, so
    // references to other windows stay valid.
    auto& slot = windows_[label];
    slot = std::make_unique<RecWindow>(label, log);
    return *slot;
  }
  // at throws for a label never added, while get_window gives null.
  RecWindow& window(const std::string& label) { return *windows_.at(label); }

  fw::Window* get_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  Status emit(std::string_view event, const fw::Json& payload) override {
    // Locked so events from several threads land in emitted whole and in order.
    std::lock_guard lock(mutex_);
    log.add("emit " + std::string(event));
    emitted.emplace_back(std::string(event), payload);
    return ok_status();
  }
  // Events given as text, as the pages would receive them; each is also
  // recorded parsed, as above.
  Status emit_text(std::string_view event, const fw::JsonText& payload) override {
    {
      // The lock is released at the end of this block before emit locks again, because std::mutex
      // cannot be locked twice by one thread.
      std::lock_guard lock(mutex_);
      texts.emplace_back(std::string(event), payload.text);
    }
    return emit(event, payload.parsed());
  }
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<std::pair<std::string, fw::Json>> events() {
    std::lock_guard lock(mutex_);
    // Returns a copy under the lock, so the caller can read it while more events arrive.
    return emitted;
  }
  Status run_on_main_thread(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    // Only queued; nothing runs until the test takes functions from main_queue and calls them.
    main_queue.push_back(std::move(fn));
    return ok_status();
  }
  Result<std::optional<fw::Monitor>> monitor_from_point(double, double) override { return at_point; }
  Result<std::optional<fw::Monitor>> primary_monitor() override { return primary; }
  Result<std::shared_ptr<fw::TrayItem>> create_tray(fw::TrayConfig config) override {
    // Logged and the config kept before the error check, so a failed creation is still visible to
    // the test.
    log.add("create_tray");
    tray_config = std::move(config);
    if (tray_error) return err(*tray_error);
    return std::shared_ptr<fw::TrayItem>(std::make_shared<RecTray>(log));
  }
  Status set_activation_policy(fw::ActivationPolicy p) override {
    log.add(p == fw::ActivationPolicy::Accessory ? "activation accessory" : "activation regular");
    return ok_status();
  }
  void exit(int status) override { log.add(fmt::format("exit {}", status)); }
  void restart() override { log.add("restart"); }
  const std::string& package_version() const override { return version_; }
  const std::optional<fw::RgbaImage>& default_window_icon() const override { return icon; }
  std::filesystem::path app_data_dir() const override { return data_; }
  fw::StateRegistry& states() const override { return *states_; }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::mutex mutex_;
  std::filesystem::path dir_;
  std::filesystem::path data_;
  std::string version_ = "0.1.0-alpha.30";
  std::map<std::string, std::unique_ptr<RecWindow>> windows_;
  // Mutable so the const states() can return a mutable registry; the destructor clears it and
  // resets it before the directory is removed.
  mutable std::unique_ptr<fw::StateRegistry> states_ = std::make_unique<fw::StateRegistry>();
};

// A backend of fakes that log what they are asked. The daemon answers every
// request with success unless `daemon` is replaced.
struct FakeBackend {
  explicit FakeBackend(Log& log) : log_(log) {}

  models::SystemSnapshot snapshot;  // what the collectors give
  std::vector<models::AppleDevice> cached_devices;
  std::vector<models::FanInfo> fans;
  // The device poll thread's clock; the real one when none is set.
  std::optional<std::chrono::steady_clock::time_point> clock;
  // Answers each request with success unless a test replaces it; the gate calls it after logging
  // the request.
  std::function<Result<platform::macos::Response>(const platform::macos::Request&)> daemon =
      [](const platform::macos::Request&) { return Result<platform::macos::Response>(platform::macos::Response{true, {}, {}, {}}); };

  // The returned lambdas capture this and the log by reference, so this object and the log must
  // outlive the Backend; fields such as snapshot and fans are read at call time, so a test can
  // change them after make.
  Backend make() {
    Backend be;
    // A local reference, so lambdas that do not need this can capture the log alone.
    Log& log = log_;
    be.helper_gate = std::make_shared<HelperGate>(
        [this, &log](const platform::macos::Request& r, const platform::macos::helper_client::CallLimits&) {
          log.add("daemon " + platform::macos::request_text(r));
          return daemon(r);
        });
    be.collect_snapshot_without_tools = [this, &log] {
      log.add("collect_snapshot_without_tools");
      return snapshot;
    };
    be.collect_host_snapshot = [this, &log] {
      log.add("collect_host_snapshot");
      return snapshot;
    };
    be.collect_host = [this, &log] {
      log.add("collect_host");
      return snapshot.host;
    };
    be.refresh_device_cache = [&log] { log.add("refresh_device_cache"); };
    be.devices_from_cache = [this, &log] {
      log.add("devices_from_cache");
      return cached_devices;
    };
    be.invalidate_device_cache = [&log] { log.add("invalidate_device_cache"); };
    be.read_fans = [this, &log] {
      log.add("read_fans");
      return fans;
    };
    be.spawn_watchers = [&log](WakeSender, WakeSender) {
      log.add("spawn_watchers");
      // Gives empty watchers, so no real wake sources are started.
      return platform::macos::Watchers{};
    };
    be.refresh_tray_title = [&log](fw::AppHandle&, const models::SystemSnapshot& s, const models::AppSettings&) {
      log.add(fmt::format("refresh_tray_title devices={}", s.devices.size()));
    };
    // Logs the requested delay without waiting, so loops that sleep run at once and their delays
    // can be checked in the log.
    be.sleep = [&log](std::chrono::milliseconds d) { log.add(fmt::format("sleep {}ms", d.count())); };
    // A test can fix the clock to drive time-based steps; otherwise the real steady clock is used.
    be.now = [this] { return clock ? *clock : std::chrono::steady_clock::now(); };
    return be;
  }

 private:
  Log& log_;
};

}  // namespace orvanite::testing
