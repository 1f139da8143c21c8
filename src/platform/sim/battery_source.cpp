#include "platform/sim/battery_source.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/sim/profile.h"

namespace orvanite::platform::sim {
namespace {

std::optional<std::string> override_file() {
  std::string path = state_dir() + "/battery.plist";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A binary list is handed out as it is, byte for byte, as the Mac's own
// serialisation would be; an XML one is converted.
std::optional<std::string> to_binary(const std::string& bytes) {
  if (bytes.starts_with("bplist00")) return bytes;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(root, &bin, &len);
  plist_free(root);
  if (!bin) return std::nullopt;
  std::string out(bin, len);
  plist_to_bin_free(bin);
  return out;
}

}  // namespace

bool battery_present() { return override_file() || profile_file("battery.plist"); }

std::optional<std::string> battery_properties_binary() {
  if (auto o = override_file()) return to_binary(*o);
  // The profile's file never changes while the process runs: convert it once.
  static std::mutex mu;
  static std::map<std::string, std::optional<std::string>> cache;
  std::string id = profile_id();
  std::lock_guard lock(mu);
  auto it = cache.find(id);
  if (it == cache.end()) {
    auto text = profile_file("battery.plist");
    it = cache.emplace(id, text ? to_binary(*text) : std::nullopt).first;
  }
  return it->second;
}

}  // namespace orvanite::platform::sim
