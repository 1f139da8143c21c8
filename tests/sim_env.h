// Gives a test its own simulated Mac: a fresh state directory and a profile
// (a fixture profile by name, or the compiled-in default).
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orvanite::testing {

inline std::string fixture_profile(const std::string& name) {
  return std::string(ORVANITE_TEST_FIXTURES) + "/sim-profiles/" + name;
}

class SimEnv {
 public:
  // An empty profile name selects the default profile.
  explicit SimEnv(const std::string& profile = "") {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvanite-sim-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    ::chmod(dir_.c_str(), 01777);  // shared by root and user processes, as /tmp/orvanite-sim is
    ::setenv("ORVANITE_SIM_STATE_DIR", dir_.c_str(), 1);
    if (profile.empty()) {
      ::unsetenv("ORVANITE_SIM_PROFILE");
    } else {
      ::setenv("ORVANITE_SIM_PROFILE", profile.front() == '/' ? profile.c_str() : fixture_profile(profile).c_str(), 1);
    }
  }
  ~SimEnv() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    ::unsetenv("ORVANITE_SIM_STATE_DIR");
    ::unsetenv("ORVANITE_SIM_PROFILE");
  }
  SimEnv(const SimEnv&) = delete;
  SimEnv& operator=(const SimEnv&) = delete;

  const std::string& state_dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace orvanite::testing
