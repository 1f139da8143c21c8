// The framework on Qt: application, windows and pages, the web channel, the
// menu-bar item and the asset scheme.
#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineView>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "framework/application.h"
#include "framework/autostart.h"
#include "framework/opener.h"
#include "framework/os_info.h"
#include "framework/qt_internal.h"
#include "framework/store.h"
#include "framework/updater.h"

namespace orvanite::framework {
namespace qt {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

Theme system_theme() {
  QColor window = QGuiApplication::palette().color(QPalette::Window);
  return window.lightness() < 128 ? Theme::Dark : Theme::Light;
}

const char* theme_text(Theme t) { return t == Theme::Dark ? "dark" : "light"; }

QImage to_qimage(const RgbaImage& image) {
  QImage out(static_cast<int>(image.width), static_cast<int>(image.height), QImage::Format_RGBA8888);
  if (image.rgba.size() < std::size_t(image.width) * image.height * 4) return QImage();
  for (std::uint32_t y = 0; y < image.height; ++y)
    std::memcpy(out.scanLine(static_cast<int>(y)), image.rgba.data() + std::size_t(y) * image.width * 4,
                std::size_t(image.width) * 4);
  return out;
}

Monitor to_monitor(const QScreen* screen) {
  double s = screen->devicePixelRatio();
  QRect g = screen->geometry();
  return Monitor{screen->name().toStdString(), {g.x() * s, g.y() * s}, {g.width() * s, g.height() * s}, s};
}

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
  if (args.empty()) args.push_back("orvanite");
  return args;
}

std::string current_exe_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("/proc/self/exe") : path.string();
}

QString bridge_script(const std::string& label) {
  QFile channel(":/qtwebchannel/qwebchannel.js");
  QFile bridge(":/orvanite/framework/bridge.js");
  if (!channel.open(QIODevice::ReadOnly) || !bridge.open(QIODevice::ReadOnly)) return {};
  QString body = QString::fromUtf8(bridge.readAll());
  body.replace("__ORVANITE_LABEL__", qs(Json(label).dump()));
  return "(function () {\n" + QString::fromUtf8(channel.readAll()) + "\n" + body + "\n})();\n";
}

}  // namespace

class QtWindow;
class TrayImpl;

class QtApp final : public AppHandle, public Application {
 public:
  QtApp(const AppConfig& config, std::vector<Plugin> plugins, std::vector<std::string> launch_args, SetupFn setup,
        WindowEventFn window_event, CommandRouter router);
  ~QtApp() override;

  // AppHandle
  Window* get_window(std::string_view label) override;
  Status emit(std::string_view event, const Json& payload) override;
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
  [[noreturn]] void run(RunEventFn on_run_event) override;

  Status build_windows();
  void dispatch(Bridge& bridge, const std::string& label, int id, const QString& command, const QString& args);
  void window_event(const std::string& label, WindowEvent& event) {
    if (window_event_) window_event_(*this, label, event);
  }
  void send_to_window(const std::string& label, const QString& name, const QString& payload);
  bool on_main_thread() const { return QThread::currentThread() == qApp->thread(); }

 private:
  void add_framework_commands();
  void add_updater_commands();
  void load_window_icon();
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
  QWebEngineProfile* profile_ = nullptr;
  std::map<std::string, std::unique_ptr<QtWindow>, std::less<>> windows_;
  std::vector<std::shared_ptr<TrayImpl>> trays_;
  std::atomic<bool> loop_running_{false};
  std::mutex primary_mutex_;
  std::optional<Monitor> primary_;  // as last published by the main thread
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

class QtWindow final : public Window {
 public:
  QtWindow(QtApp& app, const WindowConfig& config, QWebEngineProfile* profile, const QUrl& url,
           const QImage& icon)
      : app_(app), config_(config), bridge_(app, config.label) {
    Qt::WindowFlags flags = Qt::Window;
    if (!config.decorations) flags |= Qt::FramelessWindowHint;
    if (config.always_on_top) flags |= Qt::WindowStaysOnTopHint;
    if (!config.shadow) flags |= Qt::NoDropShadowWindowHint;
    // A tool window is what X11 desktops keep out of the task bar.
    if (config.skip_taskbar) flags |= Qt::Tool;
    if (!config.minimizable || !config.maximizable || !config.closable) {
      flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
      if (config.minimizable) flags |= Qt::WindowMinimizeButtonHint;
      if (config.maximizable) flags |= Qt::WindowMaximizeButtonHint;
      if (config.closable) flags |= Qt::WindowCloseButtonHint;
    }
    widget_.setWindowFlags(flags);
    widget_.setWindowTitle(qs(config.title));
    if (!icon.isNull()) widget_.setWindowIcon(QIcon(QPixmap::fromImage(icon)));
    if (config.transparent) widget_.setAttribute(Qt::WA_TranslucentBackground);
    if (!config.focusable) widget_.setAttribute(Qt::WA_ShowWithoutActivating);
    widget_.setObjectName(qs(config.label));

    auto* layout = new QVBoxLayout(&widget_);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new QWebEngineView(&widget_);
    layout->addWidget(view_);
    page_ = new QWebEnginePage(profile, view_);
    view_->setPage(page_);
    if (config.transparent) page_->setBackgroundColor(Qt::transparent);
    if (config.background_color) {
      auto c = *config.background_color;
      page_->setBackgroundColor(QColor(c.r, c.g, c.b, c.a));
    }
    view_->setAcceptDrops(config.drag_drop_enabled);

    channel_ = new QWebChannel(page_);
    channel_->registerObject("orvanite", &bridge_);
    page_->setWebChannel(channel_, QWebEngineScript::MainWorld);
    QWebEngineScript script;
    script.setName("orvanite-bridge");
    script.setSourceCode(bridge_script(config.label));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page_->scripts().insert(script);

    if (config.min_size) widget_.setMinimumSize(int(config.min_size->width), int(config.min_size->height));
    if (config.max_size) widget_.setMaximumSize(int(config.max_size->width), int(config.max_size->height));
    (void)set_size(config.size);
    if (config.position) widget_.move(int(config.position->x), int(config.position->y));
    if (config.center) {
      if (QScreen* s = QGuiApplication::primaryScreen()) {
        QRect avail = s->availableGeometry();
        widget_.move(avail.center() - QPoint(widget_.width() / 2, widget_.height() / 2));
      }
    }
    if (config.theme) theme_override_ = config.theme;
    last_theme_ = effective_theme();
    widget_.on_shown_state_changed = [this] { publish_shown_state(); };

    widget_.on_close_requested = [this] {
      WindowEvent ev;
      ev.kind = WindowEventKind::CloseRequested;
      app_.window_event(label(), ev);
      return ev.close_prevented();
    };
    widget_.on_focus_changed = [this](bool focused) {
      WindowEvent ev;
      ev.kind = WindowEventKind::Focused;
      ev.focused = focused;
      app_.window_event(label(), ev);
    };
    widget_.on_palette_changed = [this] { theme_maybe_changed(); };

    page_->load(url);
    if (config.visible) {
      if (config.fullscreen) widget_.showFullScreen();
      else if (config.maximized) widget_.showMaximized();
      else widget_.show();
      if (config.focus) (void)set_focus();
    }
  }

  Bridge& bridge() { return bridge_; }
  QWidget& widget() { return widget_; }
  const WindowConfig& config() const { return config_; }

  const std::string& label() const override { return config_.label; }
  Status show() override {
    widget_.show();
    publish_shown_state();
    return ok_status();
  }
  Status hide() override {
    widget_.hide();
    publish_shown_state();
    return ok_status();
  }
  Status set_focus() override {
    widget_.raise();
    widget_.activateWindow();
    return ok_status();
  }
  Status unminimize() override {
    widget_.setWindowState(widget_.windowState() & ~Qt::WindowMinimized);
    publish_shown_state();
    return ok_status();
  }
  // Other threads get what the main thread last published: a widget is never
  // read off its thread.
  Result<bool> is_visible() const override {
    return app_.on_main_thread() ? widget_.isVisible() : visible_.load(std::memory_order_acquire);
  }
  Result<bool> is_minimized() const override {
    return app_.on_main_thread() ? widget_.isMinimized() : minimized_.load(std::memory_order_acquire);
  }
  Result<bool> is_focused() const override { return widget_.isActiveWindow(); }
  Result<bool> is_decorated() const override {
    return !widget_.windowFlags().testFlag(Qt::FramelessWindowHint);
  }
  Result<bool> is_resizable() const override { return widget_.minimumSize() != widget_.maximumSize(); }
  Result<bool> is_always_on_top() const override {
    return widget_.windowFlags().testFlag(Qt::WindowStaysOnTopHint);
  }
  Result<double> scale_factor() const override { return widget_.devicePixelRatioF(); }
  Result<PhysicalSize> inner_size() const override {
    double s = widget_.devicePixelRatioF();
    return PhysicalSize{widget_.width() * s, widget_.height() * s};
  }
  Result<PhysicalSize> outer_size() const override {
    double s = widget_.devicePixelRatioF();
    QRect f = widget_.frameGeometry();
    return PhysicalSize{f.width() * s, f.height() * s};
  }
  Result<PhysicalPosition> inner_position() const override {
    double s = widget_.devicePixelRatioF();
    QPoint p = widget_.geometry().topLeft();
    return PhysicalPosition{p.x() * s, p.y() * s};
  }
  Result<PhysicalPosition> outer_position() const override {
    double s = widget_.devicePixelRatioF();
    QPoint p = widget_.frameGeometry().topLeft();
    return PhysicalPosition{p.x() * s, p.y() * s};
  }
  Status set_size(LogicalSize size) override {
    if (size.width < 0 || size.height < 0) return err("window size must not be negative");
    int w = static_cast<int>(std::lround(size.width)), h = static_cast<int>(std::lround(size.height));
    // Only the program resizes a window the user may not resize.
    if (!config_.resizable) widget_.setFixedSize(w, h);
    else widget_.resize(w, h);
    return ok_status();
  }
  Status set_position(LogicalPosition position) override {
    widget_.move(static_cast<int>(std::lround(position.x)), static_cast<int>(std::lround(position.y)));
    return ok_status();
  }
  Result<std::optional<Monitor>> current_monitor() const override {
    QScreen* s = widget_.screen();
    if (!s) return std::optional<Monitor>();
    return std::optional<Monitor>(to_monitor(s));
  }
  Result<Theme> theme() const override {
    return app_.on_main_thread() ? effective_theme() : last_theme_.load(std::memory_order_acquire);
  }
  Status set_theme(std::optional<Theme> theme) override {
    theme_override_ = theme;
    theme_maybe_changed();
    return ok_status();
  }
  Status set_background_color(Rgba c) override {
    QPalette pal = widget_.palette();
    pal.setColor(QPalette::Window, QColor(c.r, c.g, c.b, c.a));
    widget_.setPalette(pal);
    widget_.setAutoFillBackground(c.a != 0);
    return ok_status();
  }
  Status set_webview_background_color(Rgba c) override {
    page_->setBackgroundColor(QColor(c.r, c.g, c.b, c.a));
    return ok_status();
  }
  Status start_dragging() override {
    QWindow* handle = widget_.windowHandle();
    if (!handle || !handle->startSystemMove()) return err("the window system cannot move this window");
    return ok_status();
  }
  Status toggle_maximize() {
    if (widget_.isMaximized()) widget_.showNormal();
    else widget_.showMaximized();
    return ok_status();
  }

 private:
  Theme effective_theme() const { return theme_override_.value_or(system_theme()); }
  void publish_shown_state() {
    visible_.store(widget_.isVisible(), std::memory_order_release);
    minimized_.store(widget_.isMinimized(), std::memory_order_release);
  }
  void theme_maybe_changed() {
    Theme now = effective_theme();
    if (now == last_theme_.load(std::memory_order_relaxed)) return;
    last_theme_.store(now, std::memory_order_release);
    WindowEvent ev;
    ev.kind = WindowEventKind::ThemeChanged;
    ev.theme = now;
    app_.send_to_window(label(), WINDOW_THEME_CHANGED_EVENT, qs(Json(theme_text(now)).dump()));
    app_.window_event(label(), ev);
  }

  QtApp& app_;
  WindowConfig config_;
  Bridge bridge_;
  WindowWidget widget_;
  QWebEngineView* view_ = nullptr;
  QWebEnginePage* page_ = nullptr;
  QWebChannel* channel_ = nullptr;
  std::optional<Theme> theme_override_;  // main thread only
  // Written by the main thread, read by any: the theme of the last change
  // event, and whether the window is shown and minimised.
  std::atomic<Theme> last_theme_{Theme::Light};
  std::atomic<bool> visible_{false};
  std::atomic<bool> minimized_{false};
};

// ---- menu-bar item ----

class TrayImpl final : public TrayItem {
 public:
  TrayImpl(QtApp& app, TrayConfig config) : app_(app), config_(std::move(config)) {
    menu_ = std::make_unique<QMenu>();
    menu_->setObjectName("orvanite-tray-menu");
    menu_->setWindowTitle(qs(config_.tooltip + " menu"));
    for (const auto& entry : config_.menu) {
      if (entry.separator) {
        menu_->addSeparator();
        continue;
      }
      QAction* action = menu_->addAction(qs(entry.text));
      action->setEnabled(entry.enabled);
      std::string id = entry.id;
      QObject::connect(action, &QAction::triggered, menu_.get(), [this, id] {
        if (config_.on_menu_event) config_.on_menu_event(app_, id);
      });
    }
    if (config_.icon) icon_ = to_qimage(*config_.icon);
    title_ = qs(config_.title);
    template_ = config_.icon_as_template;

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      tray_ = std::make_unique<QSystemTrayIcon>();
      tray_->setToolTip(qs(config_.tooltip));
      if (!config_.menu_on_left_click) tray_->setContextMenu(menu_.get());
      QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                       [this](QSystemTrayIcon::ActivationReason reason) { tray_activated(reason); });
      refresh();
      tray_->show();
    } else {
      build_strip();
    }
  }

  Status set_title(std::string_view title) override {
    title_ = qs(title);
    refresh();
    return ok_status();
  }
  Status set_icon(std::optional<RgbaImage> icon) override {
    icon_ = icon ? to_qimage(*icon) : QImage();
    refresh();
    return ok_status();
  }
  Status set_icon_as_template(bool is_template) override {
    template_ = is_template;
    refresh();
    return ok_status();
  }
  Status set_tooltip(std::string_view tooltip) override {
    if (tray_) tray_->setToolTip(qs(tooltip));
    if (item_) item_->setToolTip(qs(tooltip));
    return ok_status();
  }

 private:
  void refresh() {
    if (tray_) {
      // A system tray shows only an image: the title is drawn into it.
      QColor ink = QGuiApplication::palette().color(QPalette::WindowText);
      tray_->setIcon(QIcon(QPixmap::fromImage(tray_icon_qimage(title_, icon_, template_, ink, TRAY_ICON_HEIGHT))));
    }
    if (item_) {
      item_->set_content(title_, icon_, template_);
      layout_strip();
    }
  }

  void build_strip() {
    strip_ = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                    Qt::WindowDoesNotAcceptFocus);
    strip_->setObjectName("orvanite-menu-bar");
    strip_->setWindowTitle(qs(config_.tooltip + " menu bar"));
    strip_->setAttribute(Qt::WA_ShowWithoutActivating);
    QPalette pal = strip_->palette();
    pal.setColor(QPalette::Window, QColor(236, 236, 236));
    pal.setColor(QPalette::WindowText, QColor(20, 20, 20));
    strip_->setPalette(pal);
    strip_->setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(strip_.get());
    layout->setContentsMargins(0, 0, 8, 0);
    layout->addStretch(1);
    item_ = new StripItemWidget(strip_.get());
    item_->setToolTip(qs(config_.tooltip));
    item_->on_mouse = [this](QMouseEvent* e, bool pressed) { strip_mouse(e, pressed); };
    layout->addWidget(item_);
    refresh();
    strip_->show();
  }

  void layout_strip() {
    if (!strip_) return;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect g = screen->geometry();
    strip_->setGeometry(g.x(), g.y(), g.width(), STRIP_HEIGHT);
    item_->updateGeometry();
  }

  void emit_click(MouseButton button, MouseButtonState state, TrayRect rect, PhysicalPosition at) {
    if (!config_.on_tray_event) return;
    TrayClickEvent ev{config_.id, button, state, rect, at};
    config_.on_tray_event(app_, ev);
  }

  void strip_mouse(QMouseEvent* e, bool pressed) {
    double s = item_->devicePixelRatioF();
    QPoint top_left = item_->mapToGlobal(QPoint(0, 0));
    TrayRect rect{{top_left.x() * s, top_left.y() * s}, {item_->width() * s, item_->height() * s}};
    QPointF g = e->globalPosition();
    PhysicalPosition at{g.x() * s, g.y() * s};
    MouseButton button = e->button() == Qt::RightButton   ? MouseButton::Right
                         : e->button() == Qt::MiddleButton ? MouseButton::Middle
                                                           : MouseButton::Left;
    emit_click(button, pressed ? MouseButtonState::Down : MouseButtonState::Up, rect, at);
    bool opens_menu = button == MouseButton::Right || (button == MouseButton::Left && config_.menu_on_left_click);
    if (pressed && opens_menu && !config_.menu.empty())
      menu_->popup(item_->mapToGlobal(QPoint(0, item_->height())));
  }

  void tray_activated(QSystemTrayIcon::ActivationReason reason) {
    QRect g = tray_->geometry();
    double s = qApp->devicePixelRatio();
    TrayRect rect{{g.x() * s, g.y() * s}, {g.width() * s, g.height() * s}};
    QPoint c = QCursor::pos();
    PhysicalPosition at{c.x() * s, c.y() * s};
    if (reason == QSystemTrayIcon::Trigger) {
      emit_click(MouseButton::Left, MouseButtonState::Up, rect, at);
      if (config_.menu_on_left_click && !config_.menu.empty()) menu_->popup(c);
    } else if (reason == QSystemTrayIcon::MiddleClick) {
      emit_click(MouseButton::Middle, MouseButtonState::Up, rect, at);
    }
  }

  static constexpr int STRIP_HEIGHT = 24;
  // Drawn large enough for a high-density tray; the tray scales it down.
  static constexpr int TRAY_ICON_HEIGHT = 44;
  QtApp& app_;
  TrayConfig config_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QWidget> strip_;
  StripItemWidget* item_ = nullptr;
  QString title_;
  QImage icon_;
  bool template_ = false;
};

void StripItemWidget::set_content(const QString& title, const QImage& icon, bool is_template) {
  title_ = title;
  icon_ = icon;
  template_ = is_template;
  updateGeometry();
  update();
}

QSize StripItemWidget::sizeHint() const {
  int h = 24;
  int w = 12;
  if (!icon_.isNull() && icon_.height() > 0) w += icon_.width() * 18 / icon_.height();
  if (!icon_.isNull() && !title_.isEmpty()) w += 4;
  if (!title_.isEmpty()) w += fontMetrics().horizontalAdvance(title_);
  return QSize(std::max(w, 24), h);
}

void StripItemWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  int x = 6;
  if (!icon_.isNull() && icon_.height() > 0) {
    int ih = 18;
    int iw = std::max(1, icon_.width() * ih / icon_.height());
    QImage scaled = icon_.scaled(iw, ih, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                        .convertToFormat(QImage::Format_ARGB32);
    if (template_) {
      // A template image is a mask: the bar paints it in its own text colour.
      QImage tinted(scaled.size(), QImage::Format_ARGB32);
      tinted.fill(palette().color(QPalette::WindowText));
      QPainter tp(&tinted);
      tp.setCompositionMode(QPainter::CompositionMode_DestinationIn);
      tp.drawImage(0, 0, scaled);
      tp.end();
      scaled = tinted;
    }
    p.drawImage(x, (height() - ih) / 2, scaled);
    x += iw + 4;
  }
  if (!title_.isEmpty()) {
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, title_);
  }
}

void StripItemWidget::mousePressEvent(QMouseEvent* e) {
  if (on_mouse) on_mouse(e, true);
}
void StripItemWidget::mouseReleaseEvent(QMouseEvent* e) {
  if (on_mouse) on_mouse(e, false);
}

// ---- pieces of the window and the web channel ----

void WindowWidget::closeEvent(QCloseEvent* event) {
  if (on_close_requested && on_close_requested()) event->ignore();
  else event->accept();
}

void WindowWidget::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && on_focus_changed) on_focus_changed(isActiveWindow());
  if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ThemeChange) && on_palette_changed)
    on_palette_changed();
  if (event->type() == QEvent::WindowStateChange && on_shown_state_changed) on_shown_state_changed();
  QWidget::changeEvent(event);
}

void WindowWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (on_shown_state_changed) on_shown_state_changed();
}

void WindowWidget::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (on_shown_state_changed) on_shown_state_changed();
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  auto served = assets_.serve(job->requestUrl().path().toStdString());
  if (!served) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray(served->bytes.data(), static_cast<qsizetype>(served->bytes.size())));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(served->mime_type), buffer);
}

void Bridge::invoke(int id, const QString& command, const QString& args_json) {
  app_.dispatch(*this, label_, id, command, args_json);
}

// ---- the application ----

QtApp::QtApp(const AppConfig& config, std::vector<Plugin> plugins, std::vector<std::string> launch_args, SetupFn setup,
             WindowEventFn window_event, CommandRouter router)
    : config_(config), assets_(config.assets), plugins_(std::move(plugins)), launch_args_(std::move(launch_args)),
      setup_(std::move(setup)), window_event_(std::move(window_event)), router_(std::move(router)) {
  argv_ = own_command_line();
  qt_argv_.push_back(argv_[0].data());
  qt_argv_.push_back(nullptr);

  QWebEngineUrlScheme scheme(ASSET_SCHEME);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled | QWebEngineUrlScheme::ContentSecurityPolicyIgnored);
  QWebEngineUrlScheme::registerScheme(scheme);

  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  qapp_ = std::make_unique<QApplication>(qt_argc_, qt_argv_.data());
  QApplication::setQuitOnLastWindowClosed(false);
  watch_screens();
  QApplication::setApplicationName(qs(config_.product_name));
  QApplication::setApplicationVersion(qs(config_.version));

  QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (!data.isEmpty()) data_dir_ = std::filesystem::path(data.toStdString()) / config_.identifier;

  for (const auto& cap : config_.capabilities)
    for (const auto& label : cap.windows)
      for (const auto& perm : cap.permissions) router_.grant(label, perm);

  for (Plugin p : plugins_) {
    if (p == Plugin::Store) manage(std::make_shared<StoreCollection>(data_dir_));
    if (p == Plugin::LaunchAtLogin) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      manage(std::make_shared<LaunchAtLogin>(default_autostart_dir(), config_.product_name,
                                             ec ? std::filesystem::path(argv_[0]) : exe, launch_args_));
    }
  }
  add_framework_commands();
  load_window_icon();
}

QtApp::~QtApp() = default;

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
  out.rgba.resize(std::size_t(out.width) * out.height * 4);
  for (int y = 0; y < image.height(); ++y)
    std::memcpy(out.rgba.data() + std::size_t(y) * out.width * 4, image.constScanLine(y), std::size_t(out.width) * 4);
  window_icon_ = std::move(out);
}

Status QtApp::build_windows() {
  profile_ = new QWebEngineProfile(qs(config_.identifier), qapp_.get());
  if (!data_dir_.empty()) {
    profile_->setPersistentStoragePath(qs((data_dir_ / "webview").string()));
    profile_->setCachePath(qs((data_dir_ / "webview-cache").string()));
  }
  profile_->installUrlSchemeHandler(ASSET_SCHEME, new AssetSchemeHandler(assets_, profile_));
  QImage icon = window_icon_ ? to_qimage(*window_icon_) : QImage();
  for (const auto& wc : config_.windows) {
    if (windows_.count(wc.label)) return err(fmt::format("a window with the label {} already exists", wc.label));
    QUrl url(QString("%1://localhost/").arg(ASSET_SCHEME));
    url = url.resolved(QUrl(qs(wc.url)));
    windows_.emplace(wc.label, std::make_unique<QtWindow>(*this, wc, profile_, url, icon));
  }
  return ok_status();
}

Window* QtApp::get_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void QtApp::send_to_window(const std::string& label, const QString& name, const QString& payload) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  Q_EMIT it->second->bridge().event(name, payload);
}

Status QtApp::emit(std::string_view event, const Json& payload) {
  QString name = qs(event);
  QString text = qs(payload.dump());
  auto deliver = [this, name, text] {
    for (auto& [label, window] : windows_) Q_EMIT window->bridge().event(name, text);
  };
  if (on_main_thread()) {
    deliver();
    return ok_status();
  }
  return run_on_main_thread(deliver);
}

Status QtApp::run_on_main_thread(std::function<void()> fn) {
  if (!qapp_) return err("the event loop has ended");
  if (!QMetaObject::invokeMethod(qapp_.get(), std::move(fn), Qt::QueuedConnection))
    return err("the event loop did not take the call");
  return ok_status();
}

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
  std::optional<Monitor> now = s ? std::optional<Monitor>(to_monitor(s)) : std::nullopt;
  std::lock_guard lock(primary_mutex_);
  primary_ = std::move(now);
}

void QtApp::watch_screens() {
  auto follow = [this](QScreen* screen) {
    QObject::connect(screen, &QScreen::geometryChanged, qapp_.get(), [this] { publish_primary_monitor(); });
    QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, qapp_.get(), [this] { publish_primary_monitor(); });
  };
  for (QScreen* screen : QGuiApplication::screens()) follow(screen);
  QObject::connect(qapp_.get(), &QGuiApplication::screenAdded, qapp_.get(), [this, follow](QScreen* screen) {
    follow(screen);
    publish_primary_monitor();
  });
  QObject::connect(qapp_.get(), &QGuiApplication::screenRemoved, qapp_.get(), [this] { publish_primary_monitor(); });
  QObject::connect(qapp_.get(), &QGuiApplication::primaryScreenChanged, qapp_.get(),
                   [this] { publish_primary_monitor(); });
  publish_primary_monitor();
}

Result<std::shared_ptr<TrayItem>> QtApp::create_tray(TrayConfig config) {
  auto tray = std::make_shared<TrayImpl>(*this, std::move(config));
  trays_.push_back(tray);
  return std::shared_ptr<TrayItem>(tray);
}

void QtApp::exit(int status) {
  exit_status_ = status;
  exit_requested_ = true;
  auto quit = [status] { QCoreApplication::exit(status); };
  if (on_main_thread()) quit();
  else (void)run_on_main_thread(quit);
}

void QtApp::restart() {
  restart_requested_ = true;
  exit(0);
}

void QtApp::dispatch(Bridge& bridge, const std::string& label, int id, const QString& command, const QString& args) {
  Json parsed = Json::parse(args.toStdString(), nullptr, false);
  if (parsed.is_discarded()) parsed = Json::object();
  QPointer<Bridge> target(&bridge);
  auto reply = [this, target, id](CommandResult result) {
    bool ok = result.ok();
    QString json = qs(ok ? result.value().dump() : Json(result.error()).dump());
    auto send = [target, id, ok, json] {
      if (target) Q_EMIT target->resolved(id, ok, json);
    };
    if (on_main_thread()) send();
    else (void)run_on_main_thread(send);
  };
  router_.dispatch(*this, label, command.toStdString(), std::move(parsed), reply,
                   [](std::function<void()> job) { QThreadPool::globalInstance()->start(std::move(job)); });
}

void QtApp::run(RunEventFn on_run_event) {
  if (setup_) {
    Status status = setup_(*this);
    if (!status) fatal("Failed to setup app: " + status.error());
  }
  int status = exit_status_;
  if (!exit_requested_) {
    loop_running_ = true;
    status = qapp_->exec();
    loop_running_ = false;
  }
  if (on_run_event) on_run_event(*this, RunEvent::Exit);
  std::fflush(nullptr);
  if (restart_requested_) {
    std::vector<char*> argv;
    for (auto& a : argv_) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe_path_.c_str(), argv.data());
    std::perror("orvanite: restart");
  }
  std::_Exit(status);
}

// The operations a page may call when its capability grants them.
void QtApp::add_framework_commands() {
  // "set_size" is granted by "core:window:allow-set-size".
  auto window_op = [this](std::string name, std::function<CommandResult(QtWindow&, Invocation&)> fn) {
    std::string permission = "core:window:allow-" + name;
    std::replace(permission.begin(), permission.end(), '_', '-');
    router_.add_granted("plugin:window|" + name, std::move(permission), CommandMode::Sync,
                        [this, fn = std::move(fn)](Invocation& inv) -> CommandResult {
                          auto it = windows_.find(inv.window_label);
                          if (it == windows_.end()) return err("window not found");
                          return fn(*it->second, inv);
                        });
  };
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

  router_.add_granted("plugin:app|version", "core:app:allow-version", CommandMode::Sync,
                      [this](Invocation&) -> CommandResult { return Json(config_.version); });
  router_.add_granted("plugin:app|name", "core:app:allow-name", CommandMode::Sync,
                      [this](Invocation&) -> CommandResult { return Json(config_.product_name); });
  router_.add_granted("plugin:app|identifier", "core:app:allow-identifier", CommandMode::Sync,
                      [this](Invocation&) -> CommandResult { return Json(config_.identifier); });

  auto has = [this](Plugin p) { return std::find(plugins_.begin(), plugins_.end(), p) != plugins_.end(); };
  if (has(Plugin::OsInfo)) {
    router_.add_granted("plugin:os|locale", "os:allow-locale", CommandMode::Sync, [](Invocation&) -> CommandResult {
      auto l = os_locale();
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
  auto open_cmd = [unit](Invocation& inv) -> CommandResult {
    auto url = inv.arg_string("url");
    if (!url) return err(url.error());
    return unit(open_url(*url));
  };
  if (has(Plugin::Opener)) router_.add_granted("plugin:opener|open_url", "opener:allow-open-url", CommandMode::Sync, open_cmd);
  if (has(Plugin::Shell)) router_.add_granted("plugin:shell|open", "shell:allow-open", CommandMode::Sync, open_cmd);
  if (has(Plugin::Updater)) add_updater_commands();
}

std::shared_ptr<QtApp::HeldUpdate> QtApp::held_update(std::uint32_t rid) {
  std::lock_guard lock(updates_mutex_);
  auto it = updates_.find(rid);
  return it == updates_.end() ? nullptr : it->second;
}

// Network and disk work runs on workers; download events reach the page as
// events named after the id it passed.
void QtApp::add_updater_commands() {
  updater_ = std::make_unique<Updater>(config_.updater, config_.version, os_platform() + "-" + os_arch(),
                                       std::filesystem::path(exe_path_).parent_path());
  router_.add_granted("plugin:updater|check", "updater:allow-check", CommandMode::Async,
                      [this](Invocation&) -> CommandResult {
                        auto update = updater_->check();
                        if (!update) return err(update.error());
                        if (!*update) return Json(nullptr);
                        auto held = std::make_shared<HeldUpdate>();
                        held->update = std::move(**update);
                        const Update& u = held->update;
                        Json out{{"currentVersion", u.current_version}, {"version", u.version}, {"date", u.date},
                                 {"body", u.body}, {"rawJson", u.raw_json}};
                        std::lock_guard lock(updates_mutex_);
                        out["rid"] = next_update_rid_;
                        updates_[next_update_rid_++] = std::move(held);
                        return out;
                      });
  auto event_sink = [this](const std::string& id) -> DownloadEventFn {
    if (id.empty()) return {};
    std::string name = UPDATER_DOWNLOAD_EVENT_PREFIX + id;
    return [this, name](const DownloadEvent& e) {
      Json payload;
      switch (e.kind) {
        case DownloadEvent::Kind::Started:
          payload = {{"event", "Started"}, {"data", Json::object()}};
          if (e.content_length) payload["data"]["contentLength"] = *e.content_length;
          break;
        case DownloadEvent::Kind::Progress:
          payload = {{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}};
          break;
        case DownloadEvent::Kind::Finished:
          payload = {{"event", "Finished"}};
          break;
      }
      (void)emit(name, payload);
    };
  };
  auto read_event_id = [](const Json& v) -> Result<std::string> {
    if (v.is_null()) return std::string();
    return read_string(v);
  };
  auto with_update = [this](Invocation& inv, const std::function<CommandResult(HeldUpdate&)>& fn) -> CommandResult {
    auto rid = inv.arg_u32("rid");
    if (!rid) return err(rid.error());
    auto held = held_update(*rid);
    if (!held) return err("resource id is invalid");
    std::lock_guard lock(held->mutex);
    return fn(*held);
  };
  router_.add_granted("plugin:updater|download", "updater:allow-download", CommandMode::Async,
                      [this, with_update, event_sink, read_event_id](Invocation& inv) -> CommandResult {
                        auto id = inv.arg("onEvent", read_event_id);
                        if (!id) return err(id.error());
                        return with_update(inv, [&](HeldUpdate& h) -> CommandResult {
                          auto bytes = updater_->download(h.update, event_sink(*id));
                          if (!bytes) return err(bytes.error());
                          h.package = std::move(*bytes);
                          return Json(nullptr);
                        });
                      });
  router_.add_granted("plugin:updater|install", "updater:allow-install", CommandMode::Async,
                      [this, with_update](Invocation& inv) -> CommandResult {
                        return with_update(inv, [&](HeldUpdate& h) -> CommandResult {
                          if (!h.package) return err("the update has not been downloaded");
                          auto ok = updater_->install(h.update, *h.package);
                          if (!ok) return err(ok.error());
                          h.package.reset();
                          return Json(nullptr);
                        });
                      });
  router_.add_granted("plugin:updater|download_and_install", "updater:allow-download-and-install",
                      CommandMode::Async,
                      [this, with_update, event_sink, read_event_id](Invocation& inv) -> CommandResult {
                        auto id = inv.arg("onEvent", read_event_id);
                        if (!id) return err(id.error());
                        return with_update(inv, [&](HeldUpdate& h) -> CommandResult {
                          auto bytes = updater_->download(h.update, event_sink(*id));
                          if (!bytes) return err(bytes.error());
                          auto ok = updater_->install(h.update, *bytes);
                          if (!ok) return err(ok.error());
                          return Json(nullptr);
                        });
                      });
  router_.add_granted("plugin:resources|close", "core:resources:allow-close", CommandMode::Sync,
                      [this](Invocation& inv) -> CommandResult {
                        auto rid = inv.arg_u32("rid");
                        if (!rid) return err(rid.error());
                        std::lock_guard lock(updates_mutex_);
                        if (updates_.erase(*rid) == 0) return err("resource id is invalid");
                        return Json(nullptr);
                      });
}

}  // namespace qt

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(plugin);
  return *this;
}
Builder& Builder::launch_at_login_args(std::vector<std::string> args) {
  launch_args_ = std::move(args);
  return *this;
}
Builder& Builder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}
Builder& Builder::on_window_event(WindowEventFn fn) {
  window_event_ = std::move(fn);
  return *this;
}
Builder& Builder::commands(CommandRouter router) {
  router_ = std::move(router);
  return *this;
}

Result<std::unique_ptr<Application>> Builder::build(const AppConfig& config) {
  if (!is_semantic_version(config.version)) return err(fmt::format("invalid version {}", config.version));
  auto app = std::make_unique<qt::QtApp>(config, plugins_, launch_args_, setup_, window_event_, router_);
  if (auto built = app->build_windows(); !built) return err(built.error());
  return std::unique_ptr<Application>(std::move(app));
}

Result<AppConfig> build_on_thread(std::size_t stack_bytes, const std::function<Result<AppConfig>()>& fn) {
  struct Job {
    const std::function<Result<AppConfig>()>* fn;
    std::optional<Result<AppConfig>> result;
  } job{&fn, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->result.emplace((*j->fn)());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return err(os_error_text(rc));
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace orvanite::framework
