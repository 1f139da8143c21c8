// A window of the application on Qt: a top-level widget holding one web
// view, whose page reaches the application through the web channel.
#pragma once

#include <QImage>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWindow>

#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/config.h"
#include "framework/qt_app.h"
#include "framework/qt_internal.h"

namespace orvanite::framework::qt {

class QtWindow final : public Window {
 public:
  QtWindow(QtApp& app, const WindowConfig& config, QWebEngineProfile* profile, const QUrl& url,
           const QImage& icon);

  Bridge& bridge() { return bridge_; }
  QWidget& widget() { return widget_; }
  // Whether the page shows one of the application's own documents.
  bool shows_app_page() const { return is_app_url(page_->url()); }
  const WindowConfig& config() const { return config_; }
  // An event of which the page needs only the newest: sent now when the
  // window is shown, else held (replacing any held before under the same
  // name) and sent when it is shown. A hidden page then wakes for nothing.
  void send_or_hold(const QString& name, const QString& payload);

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
    if (widget_.isVisible()) send_held();
  }
  void send_held();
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
  // Newest-only events waiting for the window to be shown, oldest first.
  std::vector<std::pair<QString, QString>> held_;
  QWebEnginePage* page_ = nullptr;
  QWebChannel* channel_ = nullptr;
  std::optional<Theme> theme_override_;  // main thread only
  // Written by the main thread, read by any: the theme of the last change
  // event, and whether the window is shown and minimised.
  std::atomic<Theme> last_theme_{Theme::Light};
  std::atomic<bool> visible_{false};
  std::atomic<bool> minimized_{false};
};

}  // namespace orvanite::framework::qt
