#include "framework/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace orvanite::framework {

std::string os_error_text(int errnum) {
  std::string description = std::strerror(errnum);
  return fmt::format("{} (os error {})", description, errnum);
}

Status write_file_atomically(const std::filesystem::path& path, const std::string& bytes) {
  auto tmp = path;
  tmp += fmt::format(".tmp-{}", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return err(os_error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return err(os_error_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  }
  return ok_status();
}

namespace {

nlohmann::json load_object(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

}  // namespace

Store::Store(std::filesystem::path path, std::chrono::milliseconds autosave_delay)
    : path_(std::move(path)), delay_(autosave_delay), data_(load_object(path_)) {
  timer_ = std::thread([this] { autosave_loop(); });
}

Store::~Store() {
  {
    std::lock_guard lock(timer_mutex_);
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
  }
  schedule_save();
}

bool Store::remove(const std::string& key) {
  bool removed;
  {
    std::lock_guard lock(mutex_);
    removed = data_.erase(key) > 0;
  }
  if (removed) schedule_save();
  return removed;
}

void Store::clear() {
  {
    std::lock_guard lock(mutex_);
    data_ = nlohmann::json::object();
  }
  schedule_save();
}

void Store::reload() {
  auto fresh = load_object(path_);
  std::lock_guard lock(mutex_);
  data_ = std::move(fresh);
}

Status Store::save() {
  std::lock_guard writer(save_mutex_);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = data_.dump(2);
  }
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  return write_file_atomically(path_, text);
}

void Store::schedule_save() {
  {
    std::lock_guard lock(timer_mutex_);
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
    if (timer_cv_.wait_until(lock, due) == std::cv_status::timeout && due_ && *due_ == due) {
      due_.reset();
      lock.unlock();
      (void)save();  // failures of the automatic save have no one to report to
      lock.lock();
    }
  }
}

StoreCollection::StoreCollection(std::filesystem::path dir, std::chrono::milliseconds autosave_delay)
    : dir_(std::move(dir)), delay_(autosave_delay) {}

Result<std::shared_ptr<Store>> StoreCollection::open(const std::string& name) {
  if (dir_.empty()) return err("the application data directory is unknown");
  auto relative = std::filesystem::path(name).lexically_normal();
  if (name.empty() || relative.is_absolute() || relative.empty() || *relative.begin() == "..")
    return err(fmt::format("invalid store name {}", name));
  std::lock_guard lock(mutex_);
  auto& slot = stores_[relative.string()];
  if (!slot) slot = std::make_shared<Store>(dir_ / relative, delay_);
  return slot;
}

}  // namespace orvanite::framework
