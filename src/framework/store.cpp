/*
 * Keeps a JSON object in a file and writes it back atomically. Store loads the file on
 * construction, serves reads and edits under mutex_, and bumps version_ on each change. Each
 * change also pushes back a deadline that a background thread waits on, so one automatic save
 * follows the last change of a burst. Saves are serialised under save_mutex_ and go through
 * write_file_atomically: a temporary named after the process id is written and fsynced, renamed
 * over the target, and then the directory is synced. A file that exists but cannot be read or
 * parsed as an object is copied or moved aside and reported through take_unreadable.
 * StoreCollection hands out one shared Store per normalised relative name under its directory.
 */
#include "framework/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace orvanite::framework {

// errno 2 on Linux, for example, gives "No such file or directory (os error 2)".
std::string os_error_text(int errnum) {
  std::string description = std::strerror(errnum);
  return fmt::format("{} (os error {})", description, errnum);
}

// Follows links one hop at a time, resolving relative targets against the link's own directory. A
// missing path, a failed read or a chain longer than 40 hops returns the path reached so far
// rather than an error.
std::filesystem::path resolve_links(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  fs::path current = path;
  // As many hops as the system itself follows before it gives up (ELOOP).
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    fs::path target = fs::read_symlink(current, ec);
    if (ec) return current;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current;
}

Status sync_directory(const std::filesystem::path& dir) {
  // An empty parent path stands for the current directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  // EINVAL, which a file system that cannot sync a directory returns, is not treated as a failure.
  if (rc != 0 && e != EINVAL) return err(os_error_text(e));
  return ok_status();
}

namespace {

// write may take fewer bytes than asked, so the loop resumes at the offset reached; an interrupted
// call is retried.
Status write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return ok_status();
}

// Reads in 64 KiB chunks until read returns 0 at end of file.
Result<std::string> read_all(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

const std::string TMP_INFIX = ".tmp-";

}  // namespace

Status write_file_atomically(const std::filesystem::path& path, const std::string& bytes) {
  // Through a symbolic link to its target: the link stays a link.
  const std::filesystem::path target = resolve_links(path);
  // A target settings.json and pid 4321 give settings.json.tmp-4321 in the same directory, so the
  // rename stays on one file system and remove_stale_temporaries can tell which process wrote it.
  auto tmp = target;
  tmp += fmt::format("{}{}", TMP_INFIX, ::getpid());
  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return err(os_error_text(errno));
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  };
  // The temporary takes the replaced file's permission bits; a file created fresh gets 0644 less
  // the umask.
  if (existed && ::fchmod(fd, old.st_mode & 0777) != 0) return fail(errno);
  // write_all's error is already rendered text, so it is returned as it is rather than through
  // fail.
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return written;
  }
  // The data reaches the disk before the rename, so a crash leaves either the old or the new
  // contents whole.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  }
  // The rename replaces the target in one step; on any failure the temporary is removed.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  }
  // Syncing the directory makes the rename itself durable; a failure here is returned even though
  // the file was already replaced.
  return sync_directory(target.parent_path());
}

void remove_stale_temporaries(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  const std::string prefix = file.filename().string() + TMP_INFIX;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(file.parent_path().empty() ? "." : file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    pid_t pid = 0;
    // from_chars must consume every character, so "12a" is skipped, and "-5" parses to a pid that
    // fails the positive check.
    auto [end, rc] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (rc != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
    // A writer that still runs may be in the middle of its save.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove(entry.path(), ignored);
  }
}

std::string utc_file_stamp(std::chrono::system_clock::time_point time) {
  // The stamp is the UTC year, month, day, "T", hours, minutes, seconds and "Z" as digits without
  // separators.
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

namespace {

std::filesystem::path kept_name(const std::filesystem::path& file, const std::string& stamp, int n) {
  auto p = file;
  // The first try has no counter; later tries add -2, -3 and so on, so names stay distinct within
  // one second.
  p += UNREADABLE_SUFFIX + stamp + (n > 1 ? fmt::format("-{}", n) : std::string());
  return p;
}

// Moves the file to a free "<file>.unreadable-<UTC time>" name beside it.
Result<std::filesystem::path> move_aside(const std::filesystem::path& file) {
  const std::string stamp = utc_file_stamp(std::chrono::system_clock::now());
  // Up to 999 names are tried before giving up.
  for (int n = 1; n < 1000; ++n) {
    auto to = kept_name(file, stamp, n);
    // With RENAME_NOREPLACE, a taken name fails with EEXIST instead of overwriting an earlier kept
    // file.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      (void)sync_directory(file.parent_path());
      return to;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL) return err(os_error_text(errno));
    // A file system without no-replace renames: look first, then rename.
    std::error_code ec;
    // symlink_status counts a dangling link as a taken name too.
    if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) continue;
    if (::rename(file.c_str(), to.c_str()) != 0) return err(os_error_text(errno));
    (void)sync_directory(file.parent_path());
    return to;
  }
  return err("no free name to keep the file under");
}

// Writes the file's bytes to a new "<file>.unreadable-<UTC time>" beside it,
// unless a copy with the same bytes is there already: each start with the
// same damaged file would otherwise add one.
Result<std::filesystem::path> copy_aside(const std::filesystem::path& file, const std::string& bytes) {
  namespace fs = std::filesystem;
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  const std::string prefix = file.filename().string() + UNREADABLE_SUFFIX;
  std::error_code ec;
  // Looks for an earlier kept copy of the same size and then the same bytes, and returns its path.
  // The size check avoids reading unrelated files, and a listing error simply yields no match.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code size_ec;
    if (name.rfind(prefix, 0) != 0 || !entry.is_regular_file(size_ec) || entry.file_size(size_ec) != bytes.size())
      continue;
    if (auto other = read_all(entry.path()); other && *other == bytes) return entry.path();
  }
  struct stat st {};
  // The copy takes the damaged file's mode bits, or 0644 when stat fails.
  const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  const std::string stamp = utc_file_stamp(std::chrono::system_clock::now());
  for (int n = 1; n < 1000; ++n) {
    fs::path to = kept_name(file, stamp, n);
    // O_EXCL makes creation fail on a taken name instead of overwriting it.
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return err(os_error_text(errno));
    }
    auto written = write_all(fd, bytes);
    // fsync runs only when the write succeeded, so the first error is kept.
    if (written && ::fsync(fd) != 0) written = err(os_error_text(errno));
    ::close(fd);
    if (!written) {
      ::unlink(to.c_str());
      return err(written.error());
    }
    (void)sync_directory(file.parent_path());
    return to;
  }
  return err("no free name to keep the file under");
}

// The reader's message without the JSON library's exception tag.
std::string parse_message(const std::exception& e) {
  std::string what = e.what();
  // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ...".
  if (what.rfind("[json.exception.", 0) == 0) {
    if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

// data starts as an empty object, so every failure path yields an empty store.
struct Loaded {
  nlohmann::json data = nlohmann::json::object();
  std::optional<UnreadableFile> unreadable;
};

// A missing file, or anything but a regular file (a directory, say), gives an
// empty store and is left where it is. A regular file that cannot be read or
// does not hold a JSON object is moved aside first.
Loaded load_object(const std::filesystem::path& path) {
  Loaded out;
  const std::filesystem::path file = resolve_links(path);
  // Temporaries left by writers that have exited are removed before loading.
  remove_stale_temporaries(file);
  struct stat st {};
  // A missing path, or a path that is not a regular file, returns an empty store with no report.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  UnreadableFile u{file, {}, {}, {}};
  auto text = read_all(file);
  if (!text) {
    u.reason = text.error();
  } else {
    try {
      auto parsed = nlohmann::json::parse(*text);
      if (parsed.is_object()) {
        out.data = std::move(parsed);
        return out;
      }
      u.reason = fmt::format("the file holds a JSON {}, not an object", parsed.type_name());
    } catch (const nlohmann::json::exception& e) {
      u.reason = parse_message(e);
    }
  }
  // The file stays in place until a save replaces it; its bytes stay beside it.
  auto kept = text ? copy_aside(file, *text) : move_aside(file);
  // Failing to keep the file is recorded in the report and does not stop the store opening empty.
  if (kept) u.kept_as = *kept;
  else u.keep_error = kept.error();
  out.unreadable = std::move(u);
  return out;
}

}  // namespace

Store::Store(std::filesystem::path path, std::chrono::milliseconds autosave_delay)
    : path_(std::move(path)), delay_(autosave_delay) {
  Loaded loaded = load_object(path_);
  data_ = std::move(loaded.data);
  unreadable_ = std::move(loaded.unreadable);
  // The autosave thread starts last, after data_ holds the loaded object; it idles until a change
  // sets due_.
  timer_ = std::thread([this] { autosave_loop(); });
}

Store::~Store() {
  {
    std::lock_guard lock(timer_mutex_);
    // stopping_ is set under timer_mutex_, so the loop cannot miss it between its check and its
    // wait.
    stopping_ = true;
  }
  timer_cv_.notify_all();
  timer_.join();
}

std::optional<nlohmann::json> Store::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

bool Store::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return data_.contains(key);
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // nlohmann::json keeps object keys in a std::map, so keys come out sorted.
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

std::size_t Store::length() const {
  std::lock_guard lock(mutex_);
  return data_.size();
}

nlohmann::json Store::entries() const {
  std::lock_guard lock(mutex_);
  return data_;
}

void Store::set(const std::string& key, nlohmann::json value) {
  {
    std::lock_guard lock(mutex_);
    data_[key] = std::move(value);
    // version_ counts changes; a save records the version it wrote, and save_unsaved compares the
    // two.
    ++version_;
  }
  schedule_save();
}

bool Store::remove(const std::string& key) {
  bool removed;
  {
    std::lock_guard lock(mutex_);
    removed = data_.erase(key) > 0;
    // Removing an absent key changes nothing and schedules no save.
    if (removed) ++version_;
  }
  if (removed) schedule_save();
  return removed;
}

void Store::clear() {
  {
    std::lock_guard lock(mutex_);
    data_ = nlohmann::json::object();
    ++version_;
  }
  schedule_save();
}

void Store::reload() {
  // save_mutex_ keeps a save from writing over the file while it is being re-read.
  std::lock_guard writer(save_mutex_);
  Loaded fresh = load_object(path_);
  std::lock_guard lock(mutex_);
  data_ = std::move(fresh.data);
  // Memory now holds what the file does; nothing is left to write.
  saved_version_ = ++version_;
  // An earlier report not yet taken stays when this load found the file readable.
  if (fresh.unreadable) unreadable_ = std::move(fresh.unreadable);
}

std::optional<UnreadableFile> Store::take_unreadable() {
  std::lock_guard lock(mutex_);
  // Each report is returned once; later calls get nullopt until a load finds another unreadable
  // file.
  return std::exchange(unreadable_, std::nullopt);
}

Result<std::filesystem::path> Store::keep_copy() {
  std::lock_guard writer(save_mutex_);
  // Copies what is on disk, not what is in memory, and reuses an identical copy that is already
  // kept.
  const std::filesystem::path file = resolve_links(path_);
  auto bytes = read_all(file);
  if (!bytes) return err(bytes.error());
  return copy_aside(file, *bytes);
}

Status Store::save() {
  std::lock_guard writer(save_mutex_);
  return write_locked();
}

Status Store::write_locked() {
  std::string text;
  uint64_t version;
  {
    std::lock_guard lock(mutex_);
    // Serialised with a two-space indent under mutex_ and written without it, so edits can go on
    // during the disk work.
    text = data_.dump(2);
    version = version_;
  }
  std::error_code ec;
  // Creates missing parent directories; a failure here surfaces as the write's error.
  std::filesystem::create_directories(path_.parent_path(), ec);
  auto written = write_file_atomically(path_, text);
  if (written) {
    std::lock_guard lock(mutex_);
    // Records the version the text came from, not the current one, so an edit made during the
    // write keeps version_ ahead and is saved later.
    saved_version_ = version;
  }
  return written;
}

void Store::save_unsaved() {
  // Under the writer lock: a save under way ends before this looks.
  std::lock_guard writer(save_mutex_);
  {
    std::lock_guard lock(mutex_);
    // Nothing has changed since the last successful save.
    if (saved_version_ == version_) return;
  }
  (void)write_locked();  // failures of the automatic save have no one to report to
}

void Store::schedule_save() {
  {
    std::lock_guard lock(timer_mutex_);
    // Each change pushes the deadline to now plus the delay: with 500 ms, edits at 0 ms and 300 ms
    // give one save at about 800 ms.
    due_ = std::chrono::steady_clock::now() + delay_;
  }
  timer_cv_.notify_all();
}

void Store::autosave_loop() {
  std::unique_lock lock(timer_mutex_);
  while (!stopping_) {
    if (!due_) {
      timer_cv_.wait(lock);
      continue;
    }
    // Each change moves the deadline: the save follows the last change.
    auto due = *due_;
    // Saves only when the wait timed out and the deadline is unchanged; a new change or a spurious
    // wake loops back to wait on the current deadline. The lock is released around the save, so
    // changes can still be scheduled meanwhile.
    if (timer_cv_.wait_until(lock, due) == std::cv_status::timeout && due_ && *due_ == due) {
      due_.reset();
      lock.unlock();
      save_unsaved();
      lock.lock();
    }
  }
}

StoreCollection::StoreCollection(std::filesystem::path dir, std::chrono::milliseconds autosave_delay)
    : dir_(std::move(dir)), delay_(autosave_delay) {}

Result<std::shared_ptr<Store>> StoreCollection::open(const std::string& name) {
  // Names are relative paths under dir_, and absolute names or names starting with .. after
  // normalising are refused: "a/../b.json" becomes "b.json", while "../x" is rejected.
  if (dir_.empty()) return err("the application data directory is unknown");
  auto relative = std::filesystem::path(name).lexically_normal();
  if (name.empty() || relative.is_absolute() || relative.empty() || *relative.begin() == "..")
    return err(fmt::format("invalid store name {}", name));
  std::lock_guard lock(mutex_);
  // Keyed by the normalised name, so "a/./b" and "a/b" share one Store, which lives at least as
  // long as the collection holds it.
  auto& slot = stores_[relative.string()];
  if (!slot) slot = std::make_shared<Store>(dir_ / relative, delay_);
  return slot;
}

}  // namespace orvanite::framework
