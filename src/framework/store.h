// JSON key-value store files: one in-memory store per file name and run,
// saved on its own shortly after the last change, and at once on request.
#pragma once

#include <chrono>
#include <cstdint>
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

// Flushes a directory's entries (a rename inside it) to disk. File systems
// that cannot flush a directory say so with EINVAL; that is no failure.
Status sync_directory(const std::filesystem::path& dir);

// The file a path names once its symbolic links are followed; the path
// itself when it is no link. The file need not exist.
std::filesystem::path resolve_links(const std::filesystem::path& path);

// Writes the bytes to a temporary file "<name>.tmp-<pid>" beside the file the
// path names (through its symbolic links, which stay), flushes it to disk,
// renames it over that file and flushes the directory, so a crash leaves
// either the old or the new content. An existing file keeps its permissions.
Status write_file_atomically(const std::filesystem::path& path, const std::string& bytes);

// Removes temporary files "<name>.tmp-<pid>" of the file that no running
// process owns: what a save cut short by a crash leaves behind.
void remove_stale_temporaries(const std::filesystem::path& file);

// "20260314T101502Z": a UTC time as it appears in file names.
std::string utc_file_stamp(std::chrono::system_clock::time_point time);

// A store file that was there but did not read as a JSON object.
struct UnreadableFile {
  std::filesystem::path file;     // the file the store reads (links followed)
  std::string reason;             // the reader's message
  std::filesystem::path kept_as;  // "<file>.unreadable-<UTC time>"; empty when it could not be kept
  std::string keep_error;         // why it could not be kept
};

// The suffix of kept copies: "<name>.unreadable-<UTC time>".
inline constexpr const char* UNREADABLE_SUFFIX = ".unreadable-";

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
  // Before that, a file that is there but does not read as an object is
  // kept: copied to "<name>.unreadable-<UTC time>" beside it (or moved there
  // when its bytes cannot be read), so that no later save loses it.
  void reload();
  // Writes the whole object now (pretty-printed, two-space indent). The
  // automatic save that a change scheduled then finds nothing left to write.
  Status save();

  // What the last load found unreadable and kept, handed out once.
  std::optional<UnreadableFile> take_unreadable();
  // Copies the file as it is on disk to "<name>.unreadable-<UTC time>" beside
  // it, unless a copy with the same bytes is there already; gives the copy.
  Result<std::filesystem::path> keep_copy();

 private:
  void schedule_save();
  void autosave_loop();
  // Writes the object unless the file already holds this version of it.
  void save_unsaved();
  Status write_locked();  // with save_mutex_ held

  std::filesystem::path path_;
  std::chrono::milliseconds delay_;
  mutable std::mutex mutex_;
  nlohmann::json data_ = nlohmann::json::object();
  // Counts the changes to data_; saved_version_ is the one the file holds.
  uint64_t version_ = 0;
  uint64_t saved_version_ = 0;
  std::optional<UnreadableFile> unreadable_;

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
