// Launch at login: a per-user login item that starts the program with fixed
// arguments. On Linux it is an XDG autostart desktop entry.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "result.h"

namespace orvanite::framework {

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart.
std::filesystem::path default_autostart_dir();

// One argument quoted for the Exec key of a desktop entry.
std::string desktop_exec_quote(const std::string& arg);

class LaunchAtLogin {
 public:
  LaunchAtLogin(std::filesystem::path autostart_dir, std::string app_name, std::filesystem::path executable,
                std::vector<std::string> args);

  Status enable();
  Status disable();
  Result<bool> is_enabled() const;

  std::filesystem::path entry_path() const;

 private:
  std::filesystem::path dir_;
  std::string name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
};

}  // namespace orvanite::framework
