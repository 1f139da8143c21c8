/*
 * Keeps the program's settings in a mutex-guarded SettingsState and mirrors them into a shared
 * store file that also holds an installation id. set() and update() change the in-memory copy
 * under the lock, then call persist(), which opens the store through store() and saves it at once.
 * load_settings() and load_install_id() read the same store, falling back to defaults or a fresh
 * id. When stored content does not read, a copy of the file is kept. UUID text is normalised
 * through libuuid.
 */
#include "settings.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "framework/fatal.h"
#include "models_json.h"

namespace orvanite::settings {

std::unique_lock<std::mutex> SettingsState::lock() const {
  // std::unique_lock throws std::system_error when locking fails. The program ends through
  // framework::fatal instead of going on without the lock.
  try {
    return std::unique_lock(mutex_);
  } catch (const std::system_error&) {
    framework::fatal("settings lock");
  }
}

models::AppSettings SettingsState::get() const {
  // The copy is taken while the lock is held, so a caller never sees a value halfway through set()
  // or update().
  auto held = lock();
  return settings_;
}

Result<models::AppSettings> SettingsState::set(framework::AppHandle& app, models::AppSettings settings) {
  auto held = lock();
  // The lock stays held through the save, so concurrent set() and update() calls write the file in
  // the same order they change the settings.
  settings_ = std::move(settings);
  auto saved = persist(app, settings_);
  if (!saved) return err(saved.error());
  return settings_;
}

Result<models::AppSettings> SettingsState::update(framework::AppHandle& app,
                                                  const std::function<void(models::AppSettings&)>& change) {
  auto held = lock();
  // The callback runs under the lock. It must not call get(), set() or update() on this state,
  // because std::mutex is not recursive and would deadlock.
  change(settings_);
  auto saved = persist(app, settings_);
  if (!saved) return err(saved.error());
  return settings_;
}

namespace {

// One line on standard error for a settings file that did not read at all,
// once, by whoever opens the store first.
void report_unreadable_file(framework::Store& store) {
  auto u = store.take_unreadable();
  if (!u) return;
  // An empty kept_as means no copy exists, and keep_error then says why.
  if (!u->kept_as.empty())
    fmt::print(stderr, "orvanite: cannot read {}: {}; kept it as {} and started with the defaults\n",
               u->file.string(), u->reason, u->kept_as.string());
  else
    fmt::print(stderr, "orvanite: cannot read {}: {}; no copy of it could be kept: {}; started with the defaults\n",
               u->file.string(), u->reason, u->keep_error);
}

// The next save would overwrite what did not read: keep the file's bytes.
void keep_and_report(framework::Store& store, const std::string& what) {
  auto copy = store.keep_copy();
  if (copy)
    fmt::print(stderr, "orvanite: {}; kept a copy of the file as {}\n", what, copy->string());
  else
    fmt::print(stderr, "orvanite: {}; no copy of the file could be kept: {}\n", what, copy.error());
}

}  // namespace

Result<std::shared_ptr<framework::Store>> store(framework::AppHandle& app) {
  auto opened = app.state<framework::StoreCollection>().open(STORE_FILE);
  // A report is attempted on every opening, but report_unreadable_file prints only when
  // take_unreadable returns something.
  if (opened) report_unreadable_file(**opened);
  return opened;
}

Status persist(framework::AppHandle& app, const models::AppSettings& settings) {
  auto opened = store(app);
  if (!opened) return err(opened.error());
  (*opened)->set(SETTINGS_KEY, json::to_stored(settings));
  return (*opened)->save();
}

models::AppSettings load_settings(framework::AppHandle& app) {
  auto opened = store(app);
  if (!opened) return models::AppSettings::default_();
  auto stored = (*opened)->get(SETTINGS_KEY);
  if (!stored) return models::AppSettings::default_();
  // The result is either a failure for the whole value, or a value plus the list of fields that
  // fell back to their defaults.
  auto read = json::deserialize_recovering<models::AppSettings>(*stored);
  if (!read) {
    keep_and_report(**opened,
                    fmt::format("the stored settings cannot be read ({}); the defaults are in use", read.error()));
    return models::AppSettings::default_();
  }
  // The recovered value is still used here. A copy is kept because a later persist would overwrite
  // the unreadable fields with defaults.
  if (!read->dropped.empty())
    keep_and_report(**opened, fmt::format("some stored settings cannot be read and take their defaults ({})",
                                          fmt::join(read->dropped, "; ")));
  return std::move(read->value);
}

std::string load_install_id(framework::AppHandle& app) {
  auto opened = store(app);
  if (opened) {
    auto stored = (*opened)->get(INSTALL_ID_KEY);
    // A missing, non-string or malformed id falls through to a fresh one instead of failing.
    if (stored && stored->is_string()) {
      if (auto id = parse_uuid(stored->get<std::string>())) return *id;
    }
  }
  std::string id = new_uuid_v4();
  if (opened) {
    (*opened)->set(INSTALL_ID_KEY, id);
    (void)(*opened)->save();  // a failed save only means a new id next launch
  }
  return id;
}

std::optional<std::string> parse_uuid(std::string_view text) {
  constexpr std::string_view URN = "urn:uuid:";
  // The length picks the form: 45 is "urn:uuid:" plus 36 characters, and 38 is 36 characters
  // inside braces. Any other text goes on unchanged to the length checks below.
  if (text.size() == 45 && text.starts_with(URN)) {
    text.remove_prefix(URN.size());
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string hyphenated;
  if (text.size() == 32) {
    // The simple form: hyphens go in, and uuid_parse checks the digits.
    for (size_t i = 0; i < 32; ++i) {
      // Hyphens go in before indices 8, 12, 16 and 20, giving the 8-4-4-4-12 grouping and 36
      // characters in total.
      if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated += '-';
      // A hyphen among the 32 characters would land in a digit position of the rebuilt text.
      if (text[i] == '-') return std::nullopt;
      hyphenated += text[i];
    }
  } else if (text.size() == 36) {
    hyphenated = text;
  } else {
    return std::nullopt;
  }
  uuid_t bytes;
  // uuid_unparse_lower writes 36 lower-case characters plus a NUL, so out holds 37 bytes. This is
  // what makes the accepted letter case irrelevant to the result.
  if (::uuid_parse(hyphenated.c_str(), bytes) != 0) return std::nullopt;
  char out[37];
  ::uuid_unparse_lower(bytes, out);
  return std::string(out);
}

std::string new_uuid_v4() {
  uuid_t bytes;
  ::uuid_generate_random(bytes);
  char out[37];
  ::uuid_unparse_lower(bytes, out);
  return std::string(out);
}

}  // namespace orvanite::settings
