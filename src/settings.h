// The one in-memory AppSettings of the running program and its mirror in the
// store file "settings.json", which also holds the installation's id.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.h"
#include "framework/store.h"
#include "models.h"
#include "result.h"

namespace orvanite::settings {

inline constexpr const char* STORE_FILE = "settings.json";
inline constexpr const char* SETTINGS_KEY = "settings";
inline constexpr const char* INSTALL_ID_KEY = "installId";

// Managed for the whole run; every reader gets a copy.
class SettingsState {
 public:
  explicit SettingsState(models::AppSettings settings) : settings_(std::move(settings)) {}

  models::AppSettings get() const;
  // Replaces the held settings and writes them to the file. The new value is
  // kept in memory even when the write fails.
  Result<models::AppSettings> set(framework::AppHandle& app, models::AppSettings settings);
  // Changes the held settings in place, then writes them as set() does.
  Result<models::AppSettings> update(framework::AppHandle& app, const std::function<void(models::AppSettings&)>& change);

 private:
  std::unique_lock<std::mutex> lock() const;

  mutable std::mutex mutex_;
  models::AppSettings settings_;
};

// The shared store "settings.json" of the application. The first opening
// reports a file that was moved aside because it did not read.
Result<std::shared_ptr<framework::Store>> store(framework::AppHandle& app);

// Writes the settings under "settings" and saves the file at once.
Status persist(framework::AppHandle& app, const models::AppSettings& settings);

// The stored settings, or the defaults when the store does not open, holds
// no "settings" or holds one that is refused as a whole (not an object, a
// required key missing). Fields whose stored value does not read take their
// defaults while the others keep theirs. Whenever something did not read, a
// copy of the file is kept beside it and one line on standard error says
// where and why. Nothing is written back.
models::AppSettings load_settings(framework::AppHandle& app);

// The installation's id in canonical lower-case form: the stored one when it
// reads as a UUID, otherwise a new random one, saved when the store opens.
std::string load_install_id(framework::AppHandle& app);

// A UUID text in hyphenated, simple (32 digits), braced or URN form, in any
// letter case, as canonical lower-case hyphenated text.
std::optional<std::string> parse_uuid(std::string_view text);
// A new random version-4 UUID in canonical form.
std::string new_uuid_v4();

}  // namespace orvanite::settings
