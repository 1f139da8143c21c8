// Machine profiles of the simulated Mac: a directory of files (SMC key table,
// battery dictionary, tool outputs). ORVANITE_SIM_PROFILE names a directory;
// without it the default profile compiled into this library is used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvanite::platform::sim {

// Contents of a file of the current profile, by path relative to the profile
// directory (for example "smc.keys" or "tools/sysctl -n hw.model.out").
std::optional<std::string> profile_file(std::string_view rel_path);

// Identifies the current profile: the directory path, or "<default>".
std::string profile_id();

// The directory of shared simulator state (ORVANITE_SIM_STATE_DIR, else
// /tmp/orvanite-sim), created on demand so that root and users can both use it.
std::string state_dir();

}  // namespace orvanite::platform::sim
