/*
 * Manages a per-user XDG autostart entry named after the app inside the autostart directory.
 * enable writes a desktop entry whose Exec line is the quoted executable followed by the quoted
 * fixed arguments; disable deletes the entry; is_enabled checks only that the file exists.
 */
#include "framework/autostart.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "framework/store.h"

namespace orvanite::framework {

std::filesystem::path default_autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset. With HOME also unset, the result is the relative
  // path ".config/autostart".
  if (config && *config) return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".config" / "autostart";
}

std::string desktop_exec_quote(const std::string& arg) {
  // An empty argument is never plain, so it becomes "".
  bool plain = !arg.empty();
  for (char c : arg) {
    // An argument of only letters, digits and these marks is left as is; for example "a b" becomes
    // "\"a b\"".
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_./=:,+@").find(c) != std::string_view::npos)) {
      plain = false;
      break;
    }
  }
  if (plain) return arg;
  std::string out = "\"";
  for (char c : arg) {
    // Inside quotes, these four characters are escaped with a backslash, and '%' is doubled so
    // "50%" becomes "50%%".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // field codes are expanded by launchers
    out += c;
  }
  out += '"';
  return out;
}

LaunchAtLogin::LaunchAtLogin(std::filesystem::path autostart_dir, std::string app_name,
                             std::filesystem::path executable, std::vector<std::string> args)
    : dir_(std::move(autostart_dir)), name_(std::move(app_name)), executable_(std::move(executable)),
      args_(std::move(args)) {}

std::filesystem::path LaunchAtLogin::entry_path() const { return dir_ / (name_ + ".desktop"); }

Status LaunchAtLogin::enable() {
  std::string exec = desktop_exec_quote(executable_.string());
  for (const auto& a : args_) exec += " " + desktop_exec_quote(a);
  std::string entry = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Comment={} startup script\n"
      "Exec={}\n"
      "StartupNotify=false\n"
      "Terminal=false\n",
      name_, name_, exec);
  std::error_code ec;
  // create_directories reports no error when the directory already exists.
  std::filesystem::create_directories(dir_, ec);
  if (ec) return err(os_error_text(ec.value()));
  return write_file_atomically(entry_path(), entry);
}

Status LaunchAtLogin::disable() {
  std::error_code ec;
  // Removing an absent file sets no error code, so disable succeeds when the entry is already
  // gone.
  std::filesystem::remove(entry_path(), ec);
  if (ec) return err(os_error_text(ec.value()));
  return ok_status();
}

Result<bool> LaunchAtLogin::is_enabled() const {
  std::error_code ec;
  // Only existence is checked; an entry with different content still counts as enabled.
  bool exists = std::filesystem::exists(entry_path(), ec);
  if (ec) return err(os_error_text(ec.value()));
  return exists;
}

}  // namespace orvanite::framework
