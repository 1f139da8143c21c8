/*
 * Reports the user's locale, the build's target platform and the CPU architecture.
 */
#include "framework/os_info.h"

#include <QLocale>
#include <QSysInfo>

namespace orvanite::framework {

std::optional<std::string> os_locale() {
  QLocale locale = QLocale::system();
  // The C locale counts as none. Otherwise underscores become hyphens: "tr_TR" gives "tr-TR".
  if (locale.language() == QLocale::C) return std::nullopt;
  std::string name = locale.name().toStdString();  // "tr_TR"
  for (char& c : name)
    if (c == '_') c = '-';
  return name;
}

std::string os_platform() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

std::string os_arch() { return QSysInfo::currentCpuArchitecture().toStdString(); }

}  // namespace orvanite::framework
