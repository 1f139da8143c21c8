/*
 * Renders a tray item's icon and title side by side into one transparent image of a given pixel
 * height, using Qt's painter and fonts. The functions in namespace qt do the layout and drawing on
 * QImage and QString. The public functions convert RgbaImage and text to Qt types on the way in
 * and back to RgbaImage on the way out, so callers never handle Qt types. system_tray_look chooses
 * between the full strip and, for a square tray slot with an application icon, that icon alone
 * tinted with the ink.
 */
#include "framework/tray_image.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "framework/qt_internal.h"

namespace orvanite::framework {
namespace qt {

// Example at height 24: icon_h is 18, gap is 4 and the font is 14 px (24 × 0.6 = 14.4, rounded). A
// 32×32 icon scales to 18×18, so a title 40 px wide gives a 62×24 image.
QImage tray_icon_qimage(const QString& title, const QImage& icon, bool is_template, const QColor& ink, int height) {
  height = std::max(height, 1);
  // The strip's proportions: an 18-pixel icon and a 4-pixel gap in 24 pixels.
  const int icon_h = std::max(1, height * 3 / 4);
  const int gap = std::max(1, height / 6);
  QFont font;
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(height * 0.6))));
  const QFontMetrics metrics(font);

  const bool has_icon = !icon.isNull() && icon.height() > 0;
  // The width keeps the icon's aspect ratio at the target height. The icon.height() test above
  // keeps this division from being by zero.
  const int icon_w = has_icon ? std::max(1, icon.width() * icon_h / icon.height()) : 0;
  const int text_w = title.isEmpty() ? 0 : metrics.horizontalAdvance(title);
  int width = icon_w + text_w + (has_icon && text_w > 0 ? gap : 0);
  // With neither icon nor text, a zero-width QImage would be null, so one transparent pixel stands
  // in.
  if (width == 0) {
    QImage clear(1, 1, QImage::Format_ARGB32_Premultiplied);
    clear.fill(Qt::transparent);
    return clear;
  }

  QImage out(width, height, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  int x = 0;
  if (has_icon) {
    QImage scaled = icon.scaled(icon_w, icon_h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (is_template) {
      // A template image is a mask: the tray paints it in the text colour.
      QImage tinted(scaled.size(), QImage::Format_ARGB32_Premultiplied);
      tinted.fill(ink);
      QPainter tp(&tinted);
      // DestinationIn keeps the ink only where the icon has alpha, so the result is the icon's
      // shape filled with ink at the icon's own opacity.
      tp.setCompositionMode(QPainter::CompositionMode_DestinationIn);
      tp.drawImage(0, 0, scaled);
      tp.end();
      scaled = tinted;
    }
    // The icon is centred vertically: at height 24 the 18-pixel icon starts at y 3.
    p.drawImage(0, (height - icon_h) / 2, scaled);
    x = icon_w + (text_w > 0 ? gap : 0);
  }
  if (text_w > 0) {
    p.setFont(font);
    p.setPen(ink);
    p.drawText(QRect(x, 0, text_w, height), Qt::AlignVCenter | Qt::AlignLeft, title);
  }
  p.end();
  return out;
}

SystemTrayLook system_tray_look(bool square_icon, const QString& title, const QImage& icon, bool is_template,
                                const QString& title_text, const QImage& app_icon, const QString& tooltip,
                                const QColor& ink, int height) {
  if (!square_icon) return {tray_icon_qimage(title, icon, is_template, ink, height), tooltip};
  // A title drawn into a square a few pixels wide cannot be read: the
  // square shows whose item it is, and the words go to the tooltip.
  return {app_icon.isNull() ? tray_icon_qimage(title, icon, is_template, ink, height)
                            : tray_icon_qimage(QString(), app_icon, true, ink, height),
          title_text.isEmpty() ? tooltip : title_text};
}

}  // namespace qt

namespace {

QImage from_rgba(const std::optional<RgbaImage>& icon) {
  return icon ? qt::to_qimage(*icon) : QImage();
}

RgbaImage to_rgba(const QImage& image) {
  const QImage drawn = image.convertToFormat(QImage::Format_RGBA8888);
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(drawn.width());
  out.height = static_cast<std::uint32_t>(drawn.height());
  out.rgba.resize(std::size_t(out.width) * out.height * 4);
  // Rows are copied one at a time because a QImage scan line may be padded beyond width × 4 bytes,
  // while the output is packed tightly.
  for (int y = 0; y < drawn.height(); ++y)
    std::memcpy(out.rgba.data() + std::size_t(y) * out.width * 4, drawn.constScanLine(y), std::size_t(out.width) * 4);
  return out;
}

}  // namespace

RgbaImage tray_icon_image(std::string_view title, const std::optional<RgbaImage>& icon, bool is_template, Rgba ink,
                          int height) {
  return to_rgba(qt::tray_icon_qimage(qt::qs(title), from_rgba(icon), is_template, QColor(ink.r, ink.g, ink.b, ink.a),
                                      height));
}

TrayLook system_tray_look(bool square_icon, std::string_view title, const std::optional<RgbaImage>& icon,
                          bool is_template, std::string_view title_text, const std::optional<RgbaImage>& app_icon,
                          std::string_view tooltip, Rgba ink, int height) {
  const qt::SystemTrayLook look =
      qt::system_tray_look(square_icon, qt::qs(title), from_rgba(icon), is_template, qt::qs(title_text),
                           from_rgba(app_icon), qt::qs(tooltip), QColor(ink.r, ink.g, ink.b, ink.a), height);
  return {to_rgba(look.icon), look.tooltip.toStdString()};
}

}  // namespace orvanite::framework
