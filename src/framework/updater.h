// The self-updater: asks the release endpoints for the newest version,
// downloads its package, checks the package's minisign signature against the
// configured public key and lays the package over the program's directory.
#pragma once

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

// Unpacks an archive (tar, optionally compressed) into dir: everything goes
// into a staging directory inside dir first, then each top-level entry takes
// the place of the old one by rename. Fails when dir is not writable.
Status install_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& dir);

class Updater {
 public:
  // platform_key names this build in the manifest's "platforms" ("linux-x86_64").
  Updater(UpdaterConfig config, std::string current_version, std::string platform_key,
          std::filesystem::path install_dir);

  // Tries the endpoints in order; none when the newest release is not newer
  // than the running one.
  Result<std::optional<Update>> check() const;
  // Downloads the package and checks its signature.
  Result<std::vector<std::uint8_t>> download(const Update& update, const DownloadEventFn& on_event) const;
  // Checks the signature again, then installs.
  Status install(const Update& update, std::span<const std::uint8_t> package) const;

 private:
  UpdaterConfig config_;
  std::string current_version_;
  std::string platform_key_;
  std::filesystem::path install_dir_;
};

}  // namespace orvanite::framework
