/*
 * Builds a QtWindow's widget, web view and page from its WindowConfig, and implements
 * WindowWidget's event hooks and QtWindow's held-event delivery. The constructor turns config
 * fields into Qt window flags and attributes and puts one web view filling the widget. It also
 * attaches a web channel that exposes the bridge as "orvanite" and injects the bridge script at
 * document creation. WindowWidget forwards close, focus, palette or theme, and show, hide and
 * state changes to std::function hooks that the constructor sets. send_or_hold and send_held
 * deliver events to a shown page, or park them until the window is shown.
 */
#include "framework/qt_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace orvanite::framework::qt {

QtWindow::QtWindow(QtApp& app, const WindowConfig& config, QWebEngineProfile* profile, const QUrl& url,
                   const QImage& icon)
    : app_(app), config_(config), bridge_(app, config.label) {
  Qt::WindowFlags flags = Qt::Window;
  if (!config.decorations) flags |= Qt::FramelessWindowHint;
  if (config.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (!config.shadow) flags |= Qt::NoDropShadowWindowHint;
  // A tool window is what X11 desktops keep out of the task bar.
  if (config.skip_taskbar) flags |= Qt::Tool;
  // Once any title-bar button is turned off, CustomizeWindowHint makes Qt show only the buttons
  // named, so each allowed one is added back. With all three allowed, the default frame flags are
  // kept.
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

  // The layout and view are parented to the widget, which deletes them; zero margins let the view
  // fill the window.
  auto* layout = new QVBoxLayout(&widget_);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new QWebEngineView(&widget_);
  layout->addWidget(view_);
  page_ = new AppPage(profile, view_);
  view_->setPage(page_);
  if (config.transparent) page_->setBackgroundColor(Qt::transparent);
  // A background_color, when given, replaces the transparent colour set just before.
  if (config.background_color) {
    auto c = *config.background_color;
    page_->setBackgroundColor(QColor(c.r, c.g, c.b, c.a));
  }
  view_->setAcceptDrops(config.drag_drop_enabled);

  channel_ = new QWebChannel(page_);
  // Page script in the main world reaches the bridge object under the name "orvanite".
  channel_->registerObject("orvanite", &bridge_);
  page_->setWebChannel(channel_, QWebEngineScript::MainWorld);
  QWebEngineScript script;
  script.setName("orvanite-bridge");
  script.setSourceCode(bridge_script(config.label, app.software_rendering()));
  // The script runs at document creation, in the main world and only in the top frame, so the
  // bridge is set up before the page's own scripts and subframes get none.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page_->scripts().insert(script);

  // For a window that is not resizable, set_size below fixes both limits to the size, replacing
  // these.
  if (config.min_size) widget_.setMinimumSize(int(config.min_size->width), int(config.min_size->height));
  if (config.max_size) widget_.setMaximumSize(int(config.max_size->width), int(config.max_size->height));
  (void)set_size(config.size);
  if (config.position) widget_.move(int(config.position->x), int(config.position->y));
  // Uses the primary screen's available area and the size just set. For example, an 800x600 window
  // in a 1920x1040 area at the origin moves to (960-400, 520-300) = (560, 220), replacing any
  // configured position.
  if (config.center) {
    if (QScreen* s = QGuiApplication::primaryScreen()) {
      QRect avail = s->availableGeometry();
      widget_.move(avail.center() - QPoint(widget_.width() / 2, widget_.height() / 2));
    }
  }
  if (config.theme) theme_override_ = config.theme;
  // This is the baseline against which theme_maybe_changed reports later differences.
  last_theme_ = effective_theme();
  widget_.on_shown_state_changed = [this] { publish_shown_state(); };

  // Returns true when a handler marked the close as prevented; closeEvent then ignores the close.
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

  // The page loads even when the window starts hidden.
  page_->load(url);
  if (config.visible) {
    if (config.fullscreen) widget_.showFullScreen();
    else if (config.maximized) widget_.showMaximized();
    else widget_.show();
    // Focus is requested only for a window shown at construction.
    if (config.focus) (void)set_focus();
  }
}

void WindowWidget::closeEvent(QCloseEvent* event) {
  // Without a hook, the close is accepted.
  if (on_close_requested && on_close_requested()) event->ignore();
  else event->accept();
}

void WindowWidget::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && on_focus_changed) on_focus_changed(isActiveWindow());
  if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ThemeChange) && on_palette_changed)
    on_palette_changed();
  // State changes such as minimising republish the visible and minimised flags for other threads.
  if (event->type() == QEvent::WindowStateChange && on_shown_state_changed) on_shown_state_changed();
  QWidget::changeEvent(event);
}

void QtWindow::send_or_hold(const QString& name, const QString& payload) {
  // Pages that are not the application's own get no events, and none are held for them.
  if (!shows_app_page()) return;
  if (widget_.isVisible()) {
    Q_EMIT bridge_.event(name, payload);
    return;
  }
  // Only the newest event per name is kept: the old entry is removed and the new one goes to the
  // end. Holding A, B, then A again leaves B, A.
  std::erase_if(held_, [&](const auto& e) { return e.first == name; });
  held_.emplace_back(name, payload);
}

void QtWindow::send_held() {
  std::vector<std::pair<QString, QString>> held;
  // The list is swapped out first, so held_ ends empty even when nothing is sent; a page that is
  // not the application's own loses these events.
  held.swap(held_);
  if (!shows_app_page()) return;
  for (const auto& [name, payload] : held) Q_EMIT bridge_.event(name, payload);
}

void WindowWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The hook runs after the base handler; since the window is visible now, publishing also sends
  // held events.
  if (on_shown_state_changed) on_shown_state_changed();
}

void WindowWidget::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (on_shown_state_changed) on_shown_state_changed();
}

}  // namespace orvanite::framework::qt
