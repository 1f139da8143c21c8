// Qt side of the framework: never included outside framework/.
#pragma once

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QPalette>
#include <QScreen>
#include <QString>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWidget>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "framework/app_handle.h"
#include "framework/assets.h"

namespace orvanite::framework::qt {

class QtApp;

// tray_icon_image and system_tray_look on toolkit types.
QImage tray_icon_qimage(const QString& title, const QImage& icon, bool is_template, const QColor& ink, int height);
struct SystemTrayLook {
  QImage icon;
  QString tooltip;
};
SystemTrayLook system_tray_look(bool square_icon, const QString& title, const QImage& icon, bool is_template,
                                const QString& title_text, const QImage& app_icon, const QString& tooltip,
                                const QColor& ink, int height);

// Small conversions every part of the Qt side uses.
inline QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

inline Theme system_theme() {
  QColor window = QGuiApplication::palette().color(QPalette::Window);
  return window.lightness() < 128 ? Theme::Dark : Theme::Light;
}

inline const char* theme_text(Theme t) { return t == Theme::Dark ? "dark" : "light"; }

inline QImage to_qimage(const RgbaImage& image) {
  QImage out(static_cast<int>(image.width), static_cast<int>(image.height), QImage::Format_RGBA8888);
  if (image.rgba.size() < std::size_t(image.width) * image.height * 4) return QImage();
  for (std::uint32_t y = 0; y < image.height; ++y)
    std::memcpy(out.scanLine(static_cast<int>(y)), image.rgba.data() + std::size_t(y) * image.width * 4,
                std::size_t(image.width) * 4);
  return out;
}

inline Monitor to_monitor(const QScreen* screen) {
  double s = screen->devicePixelRatio();
  QRect g = screen->geometry();
  return Monitor{screen->name().toStdString(), {g.x() * s, g.y() * s}, {g.width() * s, g.height() * s}, s};
}

// The script put into a window's page before its own: the web channel and
// the framework's page side, for the window with this label. It gives
// documents of any other origin nothing.
// `software`: the engine renders in software, which the page may want to know.
QString bridge_script(const std::string& label, bool software);

// The origin of the embedded assets ("app://localhost"): the only documents
// a window shows and the only ones that reach the bridge.
QString app_origin();
bool is_app_url(const QUrl& url);

// A window's page. It stays on the application's own documents: other
// navigations are refused, and web links the user follows, like requests
// for new windows, open in the user's browser instead.
class AppPage : public QWebEnginePage {
  Q_OBJECT
 public:
  AppPage(QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

// The object a page reaches through the web channel.
class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(QtApp& app, std::string label) : app_(app), label_(std::move(label)) {}
  Q_INVOKABLE void invoke(int id, const QString& command, const QString& args_json);

 Q_SIGNALS:
  void resolved(int id, bool ok, const QString& json);
  void event(const QString& name, const QString& payload_json);

 private:
  QtApp& app_;
  std::string label_;
};

// A top-level window; it reports close requests, focus, palette changes, and
// being shown, hidden, minimised or restored.
class WindowWidget : public QWidget {
  Q_OBJECT
 public:
  std::function<bool()> on_close_requested;  // true: keep the window
  std::function<void(bool)> on_focus_changed;
  std::function<void()> on_palette_changed;
  std::function<void()> on_shown_state_changed;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
};

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  AssetSchemeHandler(const EmbeddedAssets& assets, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const EmbeddedAssets& assets_;
};

// The menu-bar item drawn in a strip along the top of the primary screen,
// for desktops without a system tray.
class StripItemWidget : public QWidget {
  Q_OBJECT
 public:
  explicit StripItemWidget(QWidget* parent) : QWidget(parent) {}
  void set_content(const QString& title, const QImage& icon, bool is_template);
  std::function<void(QMouseEvent*, bool pressed)> on_mouse;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QString title_;
  QImage icon_;
  bool template_ = false;
};

}  // namespace orvanite::framework::qt
