/*
 * Finds the current profile's files, either in the directory named by ORVANITE_SIM_PROFILE or,
 * when that is unset or empty, in the table embedded at build time, and creates the shared state
 * directory on first use.
 */
#include "platform/sim/profile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace orvanite::platform::sim {

// Generated at build time from profiles/default/.
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  unsigned long size;
};
extern const EmbeddedFile EMBEDDED_DEFAULT_PROFILE[];
extern const unsigned long EMBEDDED_DEFAULT_PROFILE_COUNT;

namespace {

// An empty variable counts as unset, so the embedded default is used.
const char* profile_dir_env() {
  const char* dir = std::getenv("ORVANITE_SIM_PROFILE");
  return (dir && *dir) ? dir : nullptr;
}

}  // namespace

// With a profile directory set, only that directory is consulted: a file missing there gives
// nullopt even if the embedded profile has it. Files are read whole and in binary.
std::optional<std::string> profile_file(std::string_view rel_path) {
  if (const char* dir = profile_dir_env()) {
    std::string path = std::string(dir) + "/" + std::string(rel_path);
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Linear search for an exact match of the relative path.
  for (unsigned long i = 0; i < EMBEDDED_DEFAULT_PROFILE_COUNT; ++i) {
    const auto& f = EMBEDDED_DEFAULT_PROFILE[i];
    if (rel_path == f.path) return std::string(reinterpret_cast<const char*>(f.data), f.size);
  }
  return std::nullopt;
}

std::string profile_id() {
  if (const char* dir = profile_dir_env()) return dir;
  return "<default>";
}

std::string state_dir() {
  const char* env = std::getenv("ORVANITE_SIM_STATE_DIR");
  std::string dir = (env && *env) ? env : "/tmp/orvanite-sim";
  static std::mutex mu;
  static std::set<std::string> made;
  std::lock_guard lock(mu);
  // Each directory is tried at most once per process, whether mkdir succeeds or not; chmod follows
  // only when this call created it, because the mode given to mkdir is narrowed by the umask.
  if (made.insert(dir).second && ::mkdir(dir.c_str(), 01777) == 0) {
    // The daemon runs as root and the app as the user: both must create and
    // open files here whatever the umask was.
    ::chmod(dir.c_str(), 01777);
  }
  return dir;
}

}  // namespace orvanite::platform::sim
