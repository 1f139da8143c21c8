/*
 * Opens a URL with the desktop's handler only when it parses strictly as an absolute http or https
 * URL with a host. Anything else is refused with a text naming the URL.
 */
#include "framework/opener.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <fmt/format.h>

namespace orvanite::framework {

Status check_openable_url(std::string_view url) {
  QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
  QString scheme = parsed.scheme().toLower();
  if (!parsed.isValid() || (scheme != "http" && scheme != "https") || parsed.host().isEmpty())
    return err(fmt::format("refused to open {}: only http and https URLs are opened", url));
  return ok_status();
}

Status open_url(std::string_view url) {
  // Parsed again here because the check returns no parsed URL.
  if (auto check = check_openable_url(url); !check) return check;
  QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
  if (!QDesktopServices::openUrl(parsed)) return err(fmt::format("no program opened {}", url));
  return ok_status();
}

}  // namespace orvanite::framework
