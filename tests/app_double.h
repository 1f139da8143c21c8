// A test double of the application handle: named windows whose answers the
// test sets, a primary monitor, a data directory of its own and a store
// collection in the managed state, as the key-value store plugin provides.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/app_handle.h"
#include "framework/store.h"

namespace orvanite::testing {

// Window double whose visibility and minimised answers come from two public fields; every other
// query returns a fixed value, and every command succeeds without changing anything.
class FakeWindow : public framework::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  // What the window answers; an error text makes the call fail.
  Result<bool> visible = false;
  Result<bool> minimized = false;

  const std::string& label() const override { return label_; }
  Status show() override { return ok_status(); }
  Status hide() override { return ok_status(); }
  Status set_focus() override { return ok_status(); }
  Status unminimize() override { return ok_status(); }
  // Returns whatever the test last stored, so storing an error here makes the query fail.
  Result<bool> is_visible() const override { return visible; }
  Result<bool> is_minimized() const override { return minimized; }
  Result<bool> is_focused() const override { return false; }
  Result<bool> is_decorated() const override { return false; }
  Result<bool> is_resizable() const override { return false; }
  Result<bool> is_always_on_top() const override { return false; }
  Result<double> scale_factor() const override { return 1.0; }
  Result<framework::PhysicalSize> inner_size() const override { return framework::PhysicalSize{}; }
  Result<framework::PhysicalSize> outer_size() const override { return framework::PhysicalSize{}; }
  Result<framework::PhysicalPosition> inner_position() const override { return framework::PhysicalPosition{}; }
  Result<framework::PhysicalPosition> outer_position() const override { return framework::PhysicalPosition{}; }
  Status set_size(framework::LogicalSize) override { return ok_status(); }
  Status set_position(framework::LogicalPosition) override { return ok_status(); }
  Result<std::optional<framework::Monitor>> current_monitor() const override {
    return std::optional<framework::Monitor>();
  }
  Result<framework::Theme> theme() const override { return framework::Theme::Light; }
  Status set_theme(std::optional<framework::Theme>) override { return ok_status(); }
  Status set_background_color(framework::Rgba) override { return ok_status(); }
  Status set_webview_background_color(framework::Rgba) override { return ok_status(); }
  Status start_dragging() override { return ok_status(); }

 private:
  std::string label_;
};

class FakeApp : public framework::AppHandle {
 public:
  // A fresh data directory; with_store puts the store collection in place.
  explicit FakeApp(bool with_store = true) {
    // mkdtemp replaces the trailing XXXXXX inside the buffer and creates the directory, so each
    // FakeApp gets a directory of its own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvanite-app-test-XXXXXX").string();
    data_dir_ = ::mkdtemp(tmpl.data());
    // The store collection is rooted at this directory, so stores write their files under
    // data_dir_.
    if (with_store) manage(std::make_shared<framework::StoreCollection>(data_dir_));
  }
  ~FakeApp() override {
    // Threads of the managed state stop while this double still answers
    // them; stores stop their timers before the files go.
    states_->clear();
    states_.reset();
    std::error_code ec;
    // The error-code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(data_dir_, ec);
  }

  // A second call with the same label replaces the earlier window, and references to the old one
  // then dangle.
  FakeWindow& add_window(const std::string& label) {
    auto& slot = windows_[label];
    slot = std::make_unique<FakeWindow>(label);
    return *slot;
  }

  // Both monitor queries return this value, so a test sets it once for either query.
  Result<std::optional<framework::Monitor>> primary = std::optional<framework::Monitor>();

  framework::Window* get_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  // Records each event with its payload in call order; the mutex covers callers on several
  // threads.
  Status emit(std::string_view event, const framework::Json& payload) override {
    std::lock_guard lock(mutex_);
    emitted.emplace_back(std::string(event), payload);
    return ok_status();
  }
  // Runs fn at once on the calling thread, so work sent to the main thread has finished when this
  // returns.
  Status run_on_main_thread(std::function<void()> fn) override {
    fn();
    return ok_status();
  }
  Result<std::optional<framework::Monitor>> monitor_from_point(double, double) override { return primary; }
  Result<std::optional<framework::Monitor>> primary_monitor() override { return primary; }
  // Always fails, so code that builds a tray icon takes its error path in tests.
  Result<std::shared_ptr<framework::TrayItem>> create_tray(framework::TrayConfig) override {
    return err("no menu bar in tests");
  }
  Status set_activation_policy(framework::ActivationPolicy) override { return ok_status(); }
  // exit and restart do nothing, so the test process keeps running.
  void exit(int) override {}
  void restart() override {}
  const std::string& package_version() const override { return version_; }
  const std::optional<framework::RgbaImage>& default_window_icon() const override { return icon_; }
  std::filesystem::path app_data_dir() const override { return data_dir_; }
  // The accessor is const yet hands out a changeable registry, which is why the pointer below is
  // mutable.
  framework::StateRegistry& states() const override { return *states_; }

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::vector<std::pair<std::string, framework::Json>> emitted;

 private:
  std::mutex mutex_;
  std::filesystem::path data_dir_;
  std::string version_ = "0.1.0-alpha.30";
  std::optional<framework::RgbaImage> icon_;
  std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
  // Holds the managed state; the destructor clears it and then resets it before the data directory
  // is removed.
  mutable std::unique_ptr<framework::StateRegistry> states_ = std::make_unique<framework::StateRegistry>();
};

}  // namespace orvanite::testing
