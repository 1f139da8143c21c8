// The root daemon's server: it alone writes fan modes and targets, on the
// app's requests over the helper socket, and gives every fan back to the SMC
// at start, at stop and when the app's heartbeats stop.
//
// One thread serves everything from an event loop: the listener, every
// connection, the heartbeat watchdog and the signals that stop it. A request
// is applied to the SMC whole before the loop looks at anything else, so once
// a stop is seen no request runs and the final restore is the last write.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/macos/helper_access.h"
#include "platform/macos/helper_proto.h"
#include "result.h"

namespace orvanite::platform::macos {

inline constexpr std::string_view HELPER_LABEL = "com.quillanmoor.orvanite.smc-helper";

// The daemon's entry point.
Status run_smc_helper();

namespace helper_server {

using Clock = std::chrono::steady_clock;

// Set when a signal asks the daemon to stop.
extern std::atomic<bool> STOP;
void on_signal(int signal_number);

// The signals that stop the daemon in order: every catchable one whose
// default action would end the process. SIGPIPE stays ignored.
std::vector<int> stop_signals();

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
  // How often the stop flag is looked at, and the pause before accepting
  // again when the process is out of descriptors.
  Clock::duration accept_pause = std::chrono::milliseconds(200);
  // A request line must arrive whole within this of the connection; an
  // answer the peer does not take gets as long again.
  Clock::duration client_timeout = std::chrono::seconds(5);
  // Connections one uid other than root may hold at once; more are closed as
  // they come, so no local user can crowd out root and the allowed group.
  size_t max_connections_per_uid = 8;
  // Besides root, members of this group may change fan state. Empty: root only.
  std::string allowed_group{DEFAULT_ALLOWED_GROUP};
  // When set, the allowed group comes from this settings file instead
  // (read_helper_config).
  std::string config_path;
  // The stop flag; null means STOP.
  std::shared_ptr<std::atomic<bool>> stop;
  // Overrides for tests: the monotonic clock of the heartbeat, the
  // standard-error line writer (given the text after HELPER_LABEL), and a call
  // after every watchdog check.
  std::function<Clock::time_point()> now;
  std::function<void(std::string_view)> log;
  std::function<void()> after_watchdog_check;
};

// Every fan back to automatic control, and the force key off wherever the SMC
// has it. Call with the state lock held.
Status restore_all_auto(HelperState& state);

// One request applied to the SMC and the state; the caller holds the lock.
Response dispatch(HelperState& state, const Request& request, Clock::time_point now);

// True when the watchdog must restore: manual control is active and strictly
// more than `timeout` has passed since the last heartbeat.
bool heartbeat_expired(const HelperState& state, Clock::time_point now, Clock::duration timeout);

// Runs until a stop is requested; an error text when start-up fails.
Status run();
Status run(const Options& options);

}  // namespace helper_server
}  // namespace orvanite::platform::macos
