// The self-updater: asks the release endpoints for the newest version,
// downloads its package, checks the package's minisign signature against the
// configured public key and lays the package over the program's directory,
// whole or not at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.h"
#include "framework/config.h"
#include "result.h"

namespace orvanite::framework {

// One release on offer, as the release manifest describes it for this platform.
struct Update {
  std::string current_version;
  std::string version;
  std::string date;  // "" when the manifest has none
  std::string body;  // the release notes, "" when none
  Json raw_json;     // the whole manifest
  std::string url;        // the package
  std::string signature;  // Base64 of the package's minisign signature file
  std::optional<std::uint64_t> size;  // the package's size in bytes, when the manifest gives it
};

// The most a package download may bring when the release does not declare
// its size, and the most a release manifest may bring.
inline constexpr std::uint64_t PACKAGE_DOWNLOAD_CAP = std::uint64_t{256} << 20;
inline constexpr std::uint64_t MANIFEST_DOWNLOAD_CAP = std::uint64_t{1} << 20;

// What a check or download answers once the updater has been cancelled.
inline constexpr const char* UPDATER_CANCELLED_TEXT = "the application is ending";

// A downloaded package. Its bytes live in an unnamed temporary file that goes
// with the object, so a package of any size costs no memory.
class Package {
 public:
  Package() = default;
  ~Package();
  Package(Package&& other) noexcept;
  Package& operator=(Package&& other) noexcept;
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  // An empty package in the system's temporary directory.
  static Result<Package> create();
  static Result<Package> from_bytes(std::span<const std::uint8_t> bytes);

  Status append(const void* data, std::size_t size);
  std::uint64_t size() const { return size_; }
  // Up to len bytes from offset; 0 at the end.
  Result<std::size_t> read_at(std::uint64_t offset, void* buf, std::size_t len) const;
  Result<std::vector<std::uint8_t>> bytes() const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind;
  std::optional<std::uint64_t> content_length;  // Started, when the server names it
  std::uint64_t chunk_length = 0;               // Progress
};
using DownloadEventFn = std::function<void(const DownloadEvent&)>;

// Semantic-version precedence: negative, 0 or positive; none when either
// text is not a semantic version.
std::optional<int> compare_semantic_versions(std::string_view a, std::string_view b);

// Checks a minisign signature (the Base64 text of a signature file) of data
// with a public key (the Base64 text of a public-key file): the key id, the
// signature of the data and the signature of the trusted comment.
Status verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_base64,
                       std::string_view public_key_base64);
Status verify_minisign(const Package& data, std::string_view signature_base64, std::string_view public_key_base64);

// Called before each rename of an install with the step ("set aside" or
// "put in place") and the top-level entry; an error stops the install there,
// as a failing rename would. For tests that cut an install short.
using InstallObserver = std::function<Status(std::string_view step, const std::string& entry)>;

// Unpacks an archive (tar or zip, optionally compressed) into dir, whole or
// not at all. The package is unpacked into a staging directory inside dir;
// entries that would leave it, device nodes, FIFOs, sockets and setuid or
// setgid bits are refused there. Then each top-level entry takes the place of
// the old one by renames, the old ones kept in the staging directory, under a
// plan written first. A failure at any step puts every old entry back; a
// crash is undone by finish_interrupted_installs at the next start. Fails
// when dir is not writable, and when an entry would turn a directory into a
// file or a file into a directory.
Status install_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& dir,
                       const InstallObserver& observer = {});
Status install_archive(const Package& archive, const std::filesystem::path& dir,
                       const InstallObserver& observer = {});

// Puts back the old entries of installs in dir that a crash cut short and
// removes what finished installs left; leaves dir alone while another
// process installs into it.
void finish_interrupted_installs(const std::filesystem::path& dir);

class Updater {
 public:
  // platform_key names this build in the manifest's "platforms" ("linux-x86_64").
  // An install into install_dir that a crash cut short is undone here.
  Updater(UpdaterConfig config, std::string current_version, std::string platform_key,
          std::filesystem::path install_dir);

  // Tries the endpoints in order; none when the newest release is not newer
  // than the running one.
  Result<std::optional<Update>> check() const;
  // Downloads the package, at most its declared size (or
  // PACKAGE_DOWNLOAD_CAP), and checks its signature.
  Result<Package> download(const Update& update, const DownloadEventFn& on_event) const;
  // Checks the signature again, then installs.
  Status install(const Update& update, const Package& package) const;
  Status install(const Update& update, std::span<const std::uint8_t> package) const;

  // From now on every check and download fails with UPDATER_CANCELLED_TEXT:
  // those under way within about a second, those asked for later at once.
  // An install under way finishes. For an application that is ending.
  void cancel();

 private:
  std::atomic<bool> cancelled_{false};
  UpdaterConfig config_;
  std::string current_version_;
  std::string platform_key_;
  std::filesystem::path install_dir_;
};

}  // namespace orvanite::framework
