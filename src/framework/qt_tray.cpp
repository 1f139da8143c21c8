/*
 * Puts an application menu item either into the system tray or, where the desktop has none, into a
 * frameless, always-on-top strip along the top of the primary screen that holds a StripItemWidget.
 * The menu is built once from the config, and each action passes its entry id to on_menu_event.
 * The setters store the new title, icon, template flag or tooltip and call refresh, which redraws
 * whichever of the two views exists. Clicks from either view are turned into physical pixels and
 * passed to on_tray_event. make_tray is the one way to build it, and QtApp keeps the returned
 * pointer.
 */
#include "framework/qt_tray.h"

#include <QCursor>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "framework/qt_app.h"
#include "framework/qt_internal.h"

namespace orvanite::framework::qt {

namespace {

class TrayImpl final : public TrayItem {
 public:
  // The menu is built once, so later calls cannot change its entries; separators need no id.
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
      // Each action carries its entry's id by value. The connection's context is the menu, which
      // this object owns, so it ends with the object.
      QObject::connect(action, &QAction::triggered, menu_.get(), [this, id] {
        if (config_.on_menu_event) config_.on_menu_event(app_, id);
      });
    }
    if (config_.icon) icon_ = to_qimage(*config_.icon);
    title_ = qs(config_.title);
    tooltip_ = qs(config_.tooltip);
    // The application's window icon is kept for system_tray_look to fall back on.
    if (const auto& app_icon = app_.default_window_icon()) app_icon_ = to_qimage(*app_icon);
    template_ = config_.icon_as_template;

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      tray_ = std::make_unique<QSystemTrayIcon>();
      // With menu_on_left_click set, no context menu is attached; tray_activated opens the menu on
      // a left click instead.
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
    tooltip_ = qs(tooltip);
    // The strip shows the tooltip directly, while the tray goes through refresh, since
    // system_tray_look decides the tooltip it shows.
    if (item_) item_->setToolTip(tooltip_);
    if (tray_) refresh();
    return ok_status();
  }
  Status set_title_text(std::string_view text) override {
    // Every poll brings one; most bring the same words.
    QString next = qs(text);
    // Unchanged text returns early, so the tray icon is not redrawn for every poll.
    if (next == title_text_) return ok_status();
    title_text_ = std::move(next);
    refresh();
    return ok_status();
  }
  // Both views are only hidden; they, the menu and their connections last until this object is
  // destroyed.
  void remove() override {
    menu_->close();
    if (tray_) tray_->hide();
    if (strip_) strip_->hide();
  }

 private:
  void refresh() {
    if (tray_) {
      // A system tray shows only an image: the title is drawn into it, or,
      // where the tray gives a small square, stands in the tooltip.
      QColor ink = QGuiApplication::palette().color(QPalette::WindowText);
      // The returned look decides both the image and the tooltip; setToolTip is called only when
      // the tooltip text changes.
      SystemTrayLook look = system_tray_look(SYSTEM_TRAY_ICON_IS_SQUARE, title_, icon_, template_, title_text_,
                                             app_icon_, tooltip_, ink, TRAY_ICON_HEIGHT);
      tray_->setIcon(QIcon(QPixmap::fromImage(look.icon)));
      if (tray_->toolTip() != look.tooltip) tray_->setToolTip(look.tooltip);
    }
    if (item_) {
      // The strip draws title and icon but not title_text_, and the strip is laid out again each
      // time.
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
    // A fixed light palette, whatever the system theme, so a template icon is always tinted near
    // black here.
    pal.setColor(QPalette::Window, QColor(236, 236, 236));
    pal.setColor(QPalette::WindowText, QColor(20, 20, 20));
    strip_->setPalette(pal);
    strip_->setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(strip_.get());
    layout->setContentsMargins(0, 0, 8, 0);
    layout->addStretch(1);
    // item_ is a raw pointer owned by strip_ through Qt parenting; it is freed with strip_.
    item_ = new StripItemWidget(strip_.get());
    item_->setToolTip(qs(config_.tooltip));
    item_->on_mouse = [this](QMouseEvent* e, bool pressed) { strip_mouse(e, pressed); };
    layout->addWidget(item_);
    refresh();
    strip_->show();
  }

  // The strip spans the full width of the primary screen, STRIP_HEIGHT high at its top; the
  // stretch in the layout pushes the item to the right, 8 pixels from the edge.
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
    // Logical coordinates are scaled by the item's device ratio: at ratio 2, an item at (100, 0)
    // sized 40x24 is reported at (200, 0) sized 80x48.
    double s = item_->devicePixelRatioF();
    QPoint top_left = item_->mapToGlobal(QPoint(0, 0));
    TrayRect rect{{top_left.x() * s, top_left.y() * s}, {item_->width() * s, item_->height() * s}};
    QPointF g = e->globalPosition();
    PhysicalPosition at{g.x() * s, g.y() * s};
    MouseButton button = e->button() == Qt::RightButton   ? MouseButton::Right
                         : e->button() == Qt::MiddleButton ? MouseButton::Middle
                                                           : MouseButton::Left;
    emit_click(button, pressed ? MouseButtonState::Down : MouseButtonState::Up, rect, at);
    // The event goes out on both press and release. A right press always opens the menu, a left
    // press only with menu_on_left_click, and an empty menu never opens; it pops up just below the
    // item.
    bool opens_menu = button == MouseButton::Right || (button == MouseButton::Left && config_.menu_on_left_click);
    if (pressed && opens_menu && !config_.menu.empty())
      menu_->popup(item_->mapToGlobal(QPoint(0, item_->height())));
  }

  void tray_activated(QSystemTrayIcon::ActivationReason reason) {
    QRect g = tray_->geometry();
    // The application's device ratio is used here, not that of the screen holding the tray.
    double s = qApp->devicePixelRatio();
    TrayRect rect{{g.x() * s, g.y() * s}, {g.width() * s, g.height() * s}};
    QPoint c = QCursor::pos();
    PhysicalPosition at{c.x() * s, c.y() * s};
    // The system tray reports only finished clicks, so a left Trigger becomes a single Up event;
    // double clicks and context requests emit nothing.
    if (reason == QSystemTrayIcon::Trigger) {
      emit_click(MouseButton::Left, MouseButtonState::Up, rect, at);
      if (config_.menu_on_left_click && !config_.menu.empty()) menu_->popup(c);
    } else if (reason == QSystemTrayIcon::MiddleClick) {
      emit_click(MouseButton::Middle, MouseButtonState::Up, rect, at);
    }
  }

  static constexpr int STRIP_HEIGHT = 24;
  // Every system tray but the Mac's menu bar gives the item one small square.
#ifdef Q_OS_MACOS
  static constexpr bool SYSTEM_TRAY_ICON_IS_SQUARE = false;
#else
  static constexpr bool SYSTEM_TRAY_ICON_IS_SQUARE = true;
#endif
  // Drawn large enough for a high-density tray; the tray scales it down.
  static constexpr int TRAY_ICON_HEIGHT = 44;
  QtApp& app_;
  TrayConfig config_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QWidget> strip_;
  StripItemWidget* item_ = nullptr;
  QString title_;
  QString title_text_;
  QString tooltip_;
  QImage icon_;
  QImage app_icon_;
  bool template_ = false;
};

}  // namespace

std::shared_ptr<TrayItem> make_tray(QtApp& app, TrayConfig config) {
  return std::make_shared<TrayImpl>(app, std::move(config));
}

void StripItemWidget::set_content(const QString& title, const QImage& icon, bool is_template) {
  title_ = title;
  icon_ = icon;
  template_ = is_template;
  updateGeometry();
  update();
}

// Six pixels of padding on each side, the icon scaled to 18 high with its aspect kept, a 4-pixel
// gap, then the title: a 32x16 icon without a title gives 12 + 36 = 48, and the width never drops
// below 24.
QSize StripItemWidget::sizeHint() const {
  int h = 24;
  int w = 12;
  if (!icon_.isNull() && icon_.height() > 0) w += icon_.width() * 18 / icon_.height();
  if (!icon_.isNull() && !title_.isEmpty()) w += 4;
  if (!title_.isEmpty()) w += fontMetrics().horizontalAdvance(title_);
  return QSize(std::max(w, 24), h);
}

// x starts at 6 to match the padding sizeHint counts, and the icon is centred vertically.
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
      // DestinationIn keeps the fill colour only where the icon has alpha, so the icon's own
      // colours are dropped.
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

// Presses and releases are passed on unchanged; the tray works out the position and opens the
// menu.
void StripItemWidget::mousePressEvent(QMouseEvent* e) {
  if (on_mouse) on_mouse(e, true);
}
void StripItemWidget::mouseReleaseEvent(QMouseEvent* e) {
  if (on_mouse) on_mouse(e, false);
}

}  // namespace orvanite::framework::qt
