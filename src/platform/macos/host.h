// The host's name, model name and model identifier, from the Mac's tools,
// computed once per process (HOST_IDENTITY).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanite::platform::macos {

// Runs a command (program name looked up on PATH, then its arguments); its
// standard output as lossy UTF-8, trimmed, when it exits 0 and prints
// something; none otherwise.
std::optional<std::string> cmd_stdout(const std::vector<std::string>& argv);

struct HostIdentity {
  std::string hostname;
  std::string model;
  std::string modelId;
};

// The model name in `system_profiler SPHardwareDataType -xml` output:
// "machine_name", else "model_name" of the first item, as stored.
std::optional<std::string> parse_model_name(std::string_view plist_bytes);

// Runs the tools: hostname from scutil, else hostname, else "Mac"; modelId
// from sysctl, else "Unknown"; model from system_profiler, else modelId.
HostIdentity read_host_identity();

// HOST_IDENTITY: read_host_identity once per process; concurrent first
// callers wait for the one computation.
const HostIdentity& host_identity();
// HOST_IDENTITY when it has been computed, without running a tool.
const HostIdentity* host_identity_if_ready();

}  // namespace orvanite::platform::macos
