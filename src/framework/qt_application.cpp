// The framework on Qt: the toolkit application, its windows and pages,
// events to the pages, the main thread, exit and restart.
#include <pthread.h>

#include <QApplication>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "framework/autostart.h"
#include "framework/engine_setup.h"
#include "framework/process_start.h"
#include "framework/qt_app.h"
#include "framework/qt_internal.h"
#include "framework/qt_tray.h"
#include "framework/qt_window.h"
#include "framework/store.h"

namespace orvanite::framework {
namespace qt {

namespace {

// Splits /proc/self/cmdline, where each argument ends in a NUL, so "app\0--x\0" gives {"app",
// "--x"}; trailing bytes without a NUL are dropped.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> args;
  std::string all = ss.str(), cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // An unreadable or empty file still leaves one element, so argv_[0] below always exists.
  if (args.empty()) args.push_back("orvanite");
  return args;
}

}  // namespace

// If the link cannot be read, the link's own path is returned; exec'ing it still reaches the
// running binary.
std::string current_exe_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/proc/self/exe") : path.string();
}

QtApp::QtApp(const AppConfig& config, std::vector<Plugin> plugins, std::vector<std::string> launch_args, SetupFn setup,
             WindowEventFn window_event, CommandRouter router)
    : config_(config), assets_(config.assets, config.content_security_policy.value_or("")), plugins_(std::move(plugins)), launch_args_(std::move(launch_args)),
      setup_(std::move(setup)), window_event_(std::move(window_event)), router_(std::move(router)) {
  // argv_ keeps the whole command line for restart_in_place, while the toolkit gets only the
  // program name. qt_argv_ points into argv_'s strings, so argv_ must stay unchanged and outlive
  // qapp_.
  argv_ = own_command_line();
  qt_argv_.push_back(argv_[0].data());
  qt_argv_.push_back(nullptr);

  // A secure origin of its own: no access to local files, and under the
  // content security policy of the documents it serves.
  QWebEngineUrlScheme scheme(ASSET_SCHEME);
  // Schemes must be registered before the QApplication below is constructed, or the engine ignores
  // them.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);

  // Read by the engine when it starts, with the first profile.
  const EngineSetup engine = engine_setup(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").toStdString());
  // engine_setup is given the existing flags, and its result replaces the variable, so both must
  // happen before the first profile starts the engine.
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray::fromStdString(engine.switches));
  software_rendering_ = engine.software;
  if (engine.software) {
    // The engine hands over finished images: no GL stack (and no software
    // rasteriser with its compiler) is loaded for the windows.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  } else {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  }
  // Constructed only after every environment variable and attribute above is in place, since the
  // toolkit reads them here.
  qapp_ = std::make_unique<QApplication>(qt_argc_, qt_argv_.data());
  // Command jobs handed out by dispatch run on this pool, off the main thread.
  workers_ = std::make_unique<QThreadPool>();
  // Closing every window leaves the loop running; it ends only through exit() or restart().
  QApplication::setQuitOnLastWindowClosed(false);
  // Needs qapp_, because every connection it makes uses qapp_ as its context.
  watch_screens();
  QApplication::setApplicationName(qs(config_.product_name));
  QApplication::setApplicationVersion(qs(config_.version));

  QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  // With no writable location, data_dir_ stays empty; the store then gets an empty path, and
  // build_windows leaves the profile's storage paths unset.
  if (!data.isEmpty()) data_dir_ = std::filesystem::path(data.toStdString()) / config_.identifier;

  // Every permission of a capability goes to every window it lists: two windows and three
  // permissions make six grants.
  for (const auto& cap : config_.capabilities)
    for (const auto& label : cap.windows)
      for (const auto& perm : cap.permissions) router_.grant(label, perm);

  for (Plugin p : plugins_) {
    // States are registered here, before add_framework_commands, so commands such as
    // state<LaunchAtLogin>() find them when they run.
    if (p == Plugin::Store) manage(std::make_shared<StoreCollection>(data_dir_));
    if (p == Plugin::LaunchAtLogin) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      // If /proc/self/exe cannot be read, the entry points at argv_[0] instead.
      manage(std::make_shared<LaunchAtLogin>(default_autostart_dir(), config_.product_name,
                                             ec ? std::filesystem::path(argv_[0]) : exe, launch_args_));
    }
  }
  add_framework_commands();
  load_window_icon();
}

// shut_down returns at once when qapp_ is already gone, so calling it here after run() has called
// it does nothing twice.
QtApp::~QtApp() { shut_down(); }

void QtApp::shut_down() {
  if (!qapp_) return;
  // Downloads and checks the pages started end at once; an install finishes.
  if (updater_) updater_->cancel();
  // Queued and running command jobs finish before the states and windows they may use are
  // destroyed below.
  workers_->waitForDone();
  // The application's threads stop while everything they use is still
  // there; then the state goes, newest first (the item held there with it).
  states_.clear();
  trays_.clear();
  // Pages before their profile, the profile before the toolkit.
  windows_.clear();
  // profile_ is a child of qapp_ but is deleted here, before its windows' toolkit goes; setting it
  // to null stops a second delete.
  delete profile_;
  profile_ = nullptr;
  workers_.reset();
  qapp_.reset();
}

// Leaves window_icon_ empty when no asset is named, when the file served has a path other than the
// one asked for, or when the bytes do not decode.
void QtApp::load_window_icon() {
  if (config_.window_icon_asset.empty()) return;
  auto served = assets_.serve(config_.window_icon_asset);
  if (!served || served->path != config_.window_icon_asset) return;
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(served->bytes.data()),
                          static_cast<int>(served->bytes.size())))
    return;
  image = image.convertToFormat(QImage::Format_RGBA8888);
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(image.width());
  out.height = static_cast<std::uint32_t>(image.height());
  // Four bytes per pixel, so a 32x32 icon takes 4096 bytes; each row is copied through
  // constScanLine so no row padding is carried over.
  out.rgba.resize(std::size_t(out.width) * out.height * 4);
  for (int y = 0; y < image.height(); ++y)
    std::memcpy(out.rgba.data() + std::size_t(y) * out.width * 4, image.constScanLine(y), std::size_t(out.width) * 4);
  window_icon_ = std::move(out);
}

Status QtApp::build_windows() {
  // Must run after the constructor, because the profile is parented to qapp_ and named by the
  // identifier.
  profile_ = new QWebEngineProfile(qs(config_.identifier), qapp_.get());
  if (!data_dir_.empty()) {
    profile_->setPersistentStoragePath(qs((data_dir_ / "webview").string()));
    profile_->setCachePath(qs((data_dir_ / "webview-cache").string()));
  }
  // The profile owns the handler, and the handler reads assets_ by reference, so assets_ must
  // outlive the profile.
  profile_->installUrlSchemeHandler(ASSET_SCHEME, new AssetSchemeHandler(assets_, profile_));
  QImage icon = window_icon_ ? to_qimage(*window_icon_) : QImage();
  for (const auto& wc : config_.windows) {
    // A repeated label stops the loop with an error; windows built before it stay in windows_.
    if (windows_.count(wc.label)) return err(fmt::format("a window with the label {} already exists", wc.label));
    // A relative url such as "index.html" resolves under the origin's root; an absolute url
    // replaces it entirely.
    QUrl url(app_origin() + "/");
    url = url.resolved(QUrl(qs(wc.url)));
    windows_.emplace(wc.label, std::make_unique<QtWindow>(*this, wc, profile_, url, icon));
  }
  return ok_status();
}

// The pointer is not owned and stays valid only until shut_down clears windows_.
Window* QtApp::get_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void QtApp::send_to_window(const std::string& label, const QString& name, const QString& payload) {
  auto it = windows_.find(label);
  // Unknown labels and windows showing a foreign document are skipped silently.
  if (it == windows_.end() || !it->second->shows_app_page()) return;
  Q_EMIT it->second->bridge().event(name, payload);
}

Status QtApp::emit(std::string_view event, const Json& payload) { return emit_text(event, JsonText{payload.dump()}); }

Status QtApp::emit_text(std::string_view event, const JsonText& payload) {
  return emit_to_windows(event, payload, false);
}

Status QtApp::emit_latest(std::string_view event, const JsonText& payload) {
  return emit_to_windows(event, payload, true);
}

Status QtApp::emit_to_windows(std::string_view event, const JsonText& payload, bool hold_while_hidden) {
  QString name = qs(event);
  QString text = qs(payload.text);
  // name and text are copied into the lambda so it can run later on the main thread.
  auto deliver = [this, name, text, hold_while_hidden] {
    for (auto& [label, window] : windows_) {
      // A held event goes through send_or_hold; otherwise a window whose page is not the app's own
      // gets nothing.
      if (hold_while_hidden) window->send_or_hold(name, text);
      else if (window->shows_app_page()) Q_EMIT window->bridge().event(name, text);
    }
  };
  if (on_main_thread()) {
    deliver();
    return ok_status();
  }
  // From another thread the Status reports only that the call was queued, not that anything was
  // delivered.
  return run_on_main_thread(deliver);
}

Status QtApp::run_on_main_thread(std::function<void()> fn) {
  // After shut_down resets qapp_, every call fails here.
  if (!qapp_) return err("the event loop has ended");
  // The call is queued even when made on the main thread, so fn runs on a later pass of the event
  // loop.
  if (!QMetaObject::invokeMethod(qapp_.get(), std::move(fn), Qt::QueuedConnection))
    return err("the event loop did not take the call");
  return ok_status();
}

// Coordinates are physical pixels, since to_monitor scales by the device ratio. Each screen covers
// a half-open rectangle: for a 1920-wide screen at 0, x = 1920 is not on it. The first match wins,
// and no match gives an empty optional.
Result<std::optional<Monitor>> QtApp::monitor_from_point(double x, double y) {
  for (QScreen* s : QGuiApplication::screens()) {
    Monitor m = to_monitor(s);
    if (x >= m.position.x && y >= m.position.y && x < m.position.x + m.size.width &&
        y < m.position.y + m.size.height)
      return std::optional<Monitor>(m);
  }
  return std::optional<Monitor>();
}

Result<std::optional<Monitor>> QtApp::primary_monitor() {
  // Other threads read the copy kept by publish_primary_monitor; only the main thread asks the
  // toolkit directly.
  if (!on_main_thread()) {
    std::lock_guard lock(primary_mutex_);
    return primary_;
  }
  QScreen* s = QGuiApplication::primaryScreen();
  if (!s) return std::optional<Monitor>();
  return std::optional<Monitor>(to_monitor(s));
}

void QtApp::publish_primary_monitor() {
  QScreen* s = QGuiApplication::primaryScreen();
  // The Monitor is built before the lock is taken, so the lock guards only the assignment.
  std::optional<Monitor> now = s ? std::optional<Monitor>(to_monitor(s)) : std::nullopt;
  std::lock_guard lock(primary_mutex_);
  primary_ = std::move(now);
}

void QtApp::watch_screens() {
  auto follow = [this](QScreen* screen) {
    // qapp_ is the context object, so each handler runs on the main thread and is dropped along
    // with qapp_.
    QObject::connect(screen, &QScreen::geometryChanged, qapp_.get(), [this] { publish_primary_monitor(); });
    QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, qapp_.get(), [this] { publish_primary_monitor(); });
  };
  for (QScreen* screen : QGuiApplication::screens()) follow(screen);
  // Screens added later are followed too; follow is copied into this lambda.
  QObject::connect(qapp_.get(), &QGuiApplication::screenAdded, qapp_.get(), [this, follow](QScreen* screen) {
    follow(screen);
    publish_primary_monitor();
  });
  QObject::connect(qapp_.get(), &QGuiApplication::screenRemoved, qapp_.get(), [this] { publish_primary_monitor(); });
  QObject::connect(qapp_.get(), &QGuiApplication::primaryScreenChanged, qapp_.get(),
                   [this] { publish_primary_monitor(); });
  // Fills the cache once, before any screen changes.
  publish_primary_monitor();
}

Result<std::shared_ptr<TrayItem>> QtApp::create_tray(TrayConfig config) {
  auto tray = make_tray(*this, std::move(config));
  // trays_ shares ownership with the caller until shut_down clears it.
  trays_.push_back(tray);
  return tray;
}

void QtApp::exit(int status) {
  exit_status_ = status;
  // QCoreApplication::exit does nothing while no loop runs, so the flag lets run() skip exec when
  // exit is called during setup.
  exit_requested_ = true;
  auto quit = [status] { QCoreApplication::exit(status); };
  if (on_main_thread()) quit();
  else (void)run_on_main_thread(quit);
}

void QtApp::restart() {
  // The flag is set before exit, because run reads it after the loop has ended.
  restart_requested_ = true;
  exit(0);
}

void QtApp::dispatch(Bridge& bridge, const std::string& label, int id, const QString& command, const QString& args) {
  // Only the application's own documents command it.
  auto window = windows_.find(label);
  // A call from a window showing a foreign document is dropped with no reply.
  if (window == windows_.end() || !window->second->shows_app_page()) return;
  Json parsed = Json::parse(args.toStdString(), nullptr, false);
  // Arguments that are not valid JSON become an empty object instead of an error.
  if (parsed.is_discarded()) parsed = Json::object();
  // QPointer becomes null if the Bridge is destroyed before a worker job replies, so a late reply
  // is dropped.
  QPointer<Bridge> target(&bridge);
  auto reply = [this, target, id](CommandResult result) {
    bool ok = result.ok();
    // An error is sent as a JSON string, so the message window not found arrives as "\"window not
    // found\"".
    QString json = qs(ok ? result.value().text() : Json(result.error()).dump());
    auto send = [target, id, ok, json] {
      if (target) Q_EMIT target->resolved(id, ok, json);
    };
    if (on_main_thread()) send();
    else (void)run_on_main_thread(send);
  };
  // The last argument is how the router schedules a job on workers_.
  router_.dispatch(*this, label, command.toStdString(), std::move(parsed), reply,
                   [this](std::function<void()> job) { workers_->start(std::move(job)); });
}

int QtApp::run(RunEventFn on_run_event) {
  if (setup_) {
    Status status = setup_(*this);
    // A failed setup ends the program through fatal.
    if (!status) fatal("Failed to setup app: " + status.error());
  }
  int status = exit_status_;
  // When setup already called exit, the loop never starts and exit_status_ is returned.
  if (!exit_requested_) {
    loop_running_ = true;
    status = qapp_->exec();
    loop_running_ = false;
  }
  // The Exit event comes before shut_down, so handlers can still reach windows and state.
  if (on_run_event) on_run_event(*this, RunEvent::Exit);
  // A restart ends like any exit first: the threads stop, and the pages and
  // their profile close, so the engine writes what the pages stored and ends
  // its renderers. Only then does the new image take the process over.
  shut_down();
  // Buffered stdio is written out before exec replaces the process image, or it would be lost.
  std::fflush(nullptr);
  if (restart_requested_) {
    // restart_in_place comes back only when the restart failed; its message is printed and run
    // returns as after a plain exit.
    const std::string failed = restart_in_place(exe_path_, argv_);
    std::fprintf(stderr, "orvanite: restart: %s\n", failed.c_str());
  }
  return status;
}

}  // namespace qt
}  // namespace orvanite::framework
