// The application on Qt: the toolkit application, the windows by label,
// events to the pages, the main thread, and the commands the pages call.
#pragma once

#include <QApplication>
#include <QString>
#include <QThread>
#include <QThreadPool>
#include <QWebEngineProfile>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/application.h"
#include "framework/qt_internal.h"
#include "framework/updater.h"

namespace orvanite::framework {
namespace qt {

class QtWindow;

// The program's own file, through /proc/self/exe.
std::string current_exe_path();

class QtApp final : public AppHandle, public Application {
 public:
  QtApp(const AppConfig& config, std::vector<Plugin> plugins, std::vector<std::string> launch_args, SetupFn setup,
        WindowEventFn window_event, CommandRouter router);
  ~QtApp() override;

  // AppHandle
  Window* get_window(std::string_view label) override;
  Status emit(std::string_view event, const Json& payload) override;
  Status emit_text(std::string_view event, const JsonText& payload) override;
  Status emit_latest(std::string_view event, const JsonText& payload) override;
  Status run_on_main_thread(std::function<void()> fn) override;
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::shared_ptr<TrayItem>> create_tray(TrayConfig config) override;
  Status set_activation_policy(ActivationPolicy) override { return ok_status(); }
  void exit(int status) override;
  void restart() override;
  const std::string& package_version() const override { return config_.version; }
  const std::optional<RgbaImage>& default_window_icon() const override { return window_icon_; }
  std::filesystem::path app_data_dir() const override { return data_dir_; }
  StateRegistry& states() const override { return states_; }

  // Application
  AppHandle& handle() override { return *this; }
  int run(RunEventFn on_run_event) override;

  Status build_windows();
  void dispatch(Bridge& bridge, const std::string& label, int id, const QString& command, const QString& args);
  void window_event(const std::string& label, WindowEvent& event) {
    if (window_event_) window_event_(*this, label, event);
  }
  void send_to_window(const std::string& label, const QString& name, const QString& payload);
  bool on_main_thread() const { return QThread::currentThread() == qApp->thread(); }
  bool software_rendering() const { return software_rendering_; }

 private:
  // Every window showing an app page gets the event; with hold_while_hidden a
  // hidden window keeps only the newest of each event until it is shown.
  Status emit_to_windows(std::string_view event, const JsonText& payload, bool hold_while_hidden);
  void add_framework_commands();
  void add_updater_commands();
  void load_window_icon();
  // What run leaves behind it, in order; also the destructor's first step.
  void shut_down();
  // Main thread: keeps the primary monitor where other threads can read it.
  void watch_screens();
  void publish_primary_monitor();

  // An update the page holds by resource id, with its package once downloaded.
  struct HeldUpdate {
    std::mutex mutex;
    Update update;
    std::optional<Package> package;  // downloaded and verified
  };
  std::shared_ptr<HeldUpdate> held_update(std::uint32_t rid);

  AppConfig config_;
  EmbeddedAssets assets_;
  std::vector<Plugin> plugins_;
  std::vector<std::string> launch_args_;
  SetupFn setup_;
  WindowEventFn window_event_;
  CommandRouter router_;
  mutable StateRegistry states_;
  std::filesystem::path data_dir_;
  std::optional<RgbaImage> window_icon_;
  std::vector<std::string> argv_;
  int qt_argc_ = 1;
  std::vector<char*> qt_argv_;
  std::unique_ptr<QApplication> qapp_;
  // Where asynchronous commands run.
  std::unique_ptr<QThreadPool> workers_;
  QWebEngineProfile* profile_ = nullptr;
  std::map<std::string, std::unique_ptr<QtWindow>, std::less<>> windows_;
  std::vector<std::shared_ptr<TrayItem>> trays_;
  std::atomic<bool> loop_running_{false};
  std::mutex primary_mutex_;
  std::optional<Monitor> primary_;  // as last published by the main thread
  bool software_rendering_ = false;
  bool exit_requested_ = false;
  int exit_status_ = 0;
  bool restart_requested_ = false;
  // Read before an update can replace the file the link points to.
  std::string exe_path_ = current_exe_path();
  std::unique_ptr<Updater> updater_;
  std::mutex updates_mutex_;
  std::map<std::uint32_t, std::shared_ptr<HeldUpdate>> updates_;
  std::uint32_t next_update_rid_ = 1;
};

}  // namespace qt
}  // namespace orvanite::framework
