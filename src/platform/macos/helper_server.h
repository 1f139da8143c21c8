// The root daemon's server: it alone writes fan modes and targets, on the
// app's requests over the helper socket, and gives every fan back to the SMC
// at start, at stop and when the app's heartbeats stop.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/macos/helper_proto.h"
#include "result.h"

namespace orvanite::platform::macos {

inline constexpr std::string_view HELPER_LABEL = "com.quillanmoor.orvanite.smc-helper";

// The daemon's own settings file: "allowed_group=<name>" names the group whose
// members (besides root) may change fan state.
inline constexpr std::string_view HELPER_CONFIG_PATH = "/etc/orvanite-smc-helper.conf";
#ifdef __APPLE__
inline constexpr std::string_view DEFAULT_ALLOWED_GROUP = "admin";
#else
inline constexpr std::string_view DEFAULT_ALLOWED_GROUP = "sudo";
#endif

// The daemon's entry point.
Status run_smc_helper();

namespace helper_server {

using Clock = std::chrono::steady_clock;

// Set by SIGINT and SIGTERM; the accept loop and the watchdog stop on it.
extern std::atomic<bool> STOP;
void on_signal(int signal_number);

struct HelperState {
  Clock::time_point last_heartbeat;
  bool manual_active = false;
  bool ftst_active = false;
};

struct Options {
  std::string socket_path{HELPER_SOCKET_PATH};
  Clock::duration watchdog_period = std::chrono::seconds(2);
  // Fans are restored once strictly more than this has passed.
  Clock::duration heartbeat_timeout = std::chrono::seconds(20);
  Clock::duration accept_pause = std::chrono::milliseconds(200);
  // How long a connection may take to send its line, and to take the answer.
  Clock::duration client_timeout = std::chrono::seconds(5);
  // Connections served at once; further ones wait in the listen queue.
  size_t max_connections = 64;
  // Besides root, members of this group may change fan state. Empty: root only.
  std::string allowed_group{DEFAULT_ALLOWED_GROUP};
  // The stop flag; null means STOP.
  std::shared_ptr<std::atomic<bool>> stop;
  // Overrides for tests: the monotonic clock, the standard-error line writer
  // (given the text after HELPER_LABEL), and a call after every watchdog check.
  std::function<Clock::time_point()> now;
  std::function<void(std::string_view)> log;
  std::function<void()> after_watchdog_check;
};

// The allowed group named in a settings file; DEFAULT_ALLOWED_GROUP when the
// file cannot be read or does not name one.
std::string read_allowed_group(const std::string& path);

// Whether a connected peer may change fan state: root, or a member of the
// group (primary or supplementary).
bool peer_may_change_fans(int fd, std::optional<gid_t> allowed_gid);

// Every fan back to automatic control, and the force key off when this
// daemon set it. Call with the state lock held.
Status restore_all_auto(HelperState& state);

// One request applied to the SMC and the state; the caller holds the lock.
Response dispatch(HelperState& state, const Request& request, Clock::time_point now);

// True when the watchdog must restore: manual control is active and strictly
// more than `timeout` has passed since the last heartbeat.
bool heartbeat_expired(const HelperState& state, Clock::time_point now, Clock::duration timeout);

// Serves one accepted connection completely and closes it.
struct Server;
void serve_client(const std::shared_ptr<Server>& server, int fd);

// Runs until a stop is requested; an error text when start-up fails.
Status run();
Status run(const Options& options);

}  // namespace helper_server
}  // namespace orvanite::platform::macos
