// Who may change fan state through the helper: root, and the members of one
// group named in the daemon's settings file. The file is believed only when it
// is root's own; anyone may still ask "ping" and "status".
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanite::platform::macos {

// The daemon's own settings file: "allowed_group=<name or gid>" names the
// group whose members (besides root) may change fan state.
inline constexpr std::string_view HELPER_CONFIG_PATH = "/etc/orvanite-smc-helper.conf";
#ifdef __APPLE__
inline constexpr std::string_view DEFAULT_ALLOWED_GROUP = "admin";
#else
inline constexpr std::string_view DEFAULT_ALLOWED_GROUP = "sudo";
#endif

struct HelperConfig {
  // DEFAULT_ALLOWED_GROUP when the file is missing or names none; empty
  // means root only.
  std::string allowed_group;
  // Why the file was not believed ("ignoring <path>: <reason>"); empty when
  // it was read or is missing. An ignored file allows root only.
  std::string ignored;
};

// Reads the settings file only when it is a regular file owned by root and
// writable by nobody else; it is opened without blocking, so a FIFO or a
// device at the path cannot hold the daemon up.
HelperConfig read_helper_config(const std::string& path);

// The gid of a group named by name or by number; none when there is no such
// group or the name is empty.
std::optional<gid_t> allowed_group_id(const std::string& name);

// The rule in force as the daemon prints it at start: a line saying why the
// group is not used, when that is so, then "allowed group: <name>" or
// "root only".
struct AccessRule {
  std::optional<gid_t> gid;
  std::vector<std::string> lines;
};
AccessRule access_rule(const HelperConfig& config);

struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
};
// The uid and primary gid of the process at the other end of a connection.
std::optional<PeerCredentials> peer_credentials(int fd);

// Whether a connected peer may change fan state: root, or a member of the
// allowed group (primary or supplementary).
bool peer_may_change_fans(int fd, std::optional<gid_t> allowed_gid);

}  // namespace orvanite::platform::macos
