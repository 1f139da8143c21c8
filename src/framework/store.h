// JSON key-value store files: one in-memory store per file name and run,
// saved on its own shortly after the last change, and at once on request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace orvanite::framework {

inline constexpr std::chrono::milliseconds STORE_AUTOSAVE_DELAY{100};

// "Permission denied (os error 13)".
std::string os_error_text(int errnum);

// Writes the bytes to a temporary file beside the path, then renames it over
// the path, so a crash never leaves a half-written file.
Status write_file_atomically(const std::filesystem::path& path, const std::string& bytes);

class Store {
 public:
  Store(std::filesystem::path path, std::chrono::milliseconds autosave_delay);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::optional<nlohmann::json> get(const std::string& key) const;
  bool has(const std::string& key) const;
  std::vector<std::string> keys() const;
  std::size_t length() const;
  nlohmann::json entries() const;  // a copy of the whole object

  // Changes memory and schedules a save after the auto-save delay.
  void set(const std::string& key, nlohmann::json value);
  bool remove(const std::string& key);
  void clear();

  // Re-reads the file; a missing or unreadable file gives an empty store.
  void reload();
  // Writes the whole object now (pretty-printed, two-space indent).
  Status save();

 private:
  void schedule_save();
  void autosave_loop();

  std::filesystem::path path_;
  std::chrono::milliseconds delay_;
  mutable std::mutex mutex_;
  nlohmann::json data_ = nlohmann::json::object();

  std::mutex save_mutex_;  // one writer of the file at a time
  std::mutex timer_mutex_;
  std::condition_variable timer_cv_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool stopping_ = false;
  std::thread timer_;
};

// The stores of one application, by file name inside its data directory.
class StoreCollection {
 public:
  explicit StoreCollection(std::filesystem::path dir, std::chrono::milliseconds autosave_delay = STORE_AUTOSAVE_DELAY);

  // The first opening of a name loads its file; later ones give the same store.
  Result<std::shared_ptr<Store>> open(const std::string& name);

 private:
  std::filesystem::path dir_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Store>> stores_;
};

}  // namespace orvanite::framework
