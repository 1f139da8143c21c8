// Qt side of the framework: never included outside framework/.
#pragma once

#include <QColor>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QWebEngineUrlSchemeHandler>
#include <QWidget>

#include <functional>
#include <string>

#include "framework/app_handle.h"
#include "framework/assets.h"

namespace orvanite::framework::qt {

class QtApp;

// tray_icon_image on toolkit types.
QImage tray_icon_qimage(const QString& title, const QImage& icon, bool is_template, const QColor& ink, int height);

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
