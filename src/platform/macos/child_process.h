// Runs the Mac's command-line tools: argument vectors, never a shell, on the
// calling thread, each within a deadline.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace orvanite::platform::macos {

struct ChildOutput {
  int exit_status = -1;  // -1 when the child ended by a signal
  std::string stdout_bytes;
  bool timed_out = false;  // killed at its deadline; exit_status is then -1
};

// How long a tool may run before it is killed. A tool that hangs must never
// hold a poll thread long enough for the daemon's 20 s watchdog to see the
// heartbeats stop.
// - scutil, hostname, sysctl, which: answer from memory in milliseconds;
// - ioreg and ideviceinfo: one registry walk or one lockdown query, well under
//   a second even on a busy Mac;
// - system_profiler and xcrun devicectl (every other tool): gather from several
//   services and take seconds on their first run.
inline constexpr std::chrono::milliseconds QUICK_TOOL_DEADLINE{2000};
inline constexpr std::chrono::milliseconds QUERY_TOOL_DEADLINE{5000};
inline constexpr std::chrono::milliseconds TOOL_DEADLINE{10000};

// The deadline of a program, by the last part of its path.
std::chrono::milliseconds tool_deadline(std::string_view program);

// While one lives on a thread, the tool runs of that thread end once `stop`
// is requested: a run under way is killed together with everything it started
// and reads as never started, and a run asked for after the stop does not
// start. So a thread that is asked to stop is never held by a tool.
class ToolRunStop {
 public:
  explicit ToolRunStop(std::stop_token stop);
  ~ToolRunStop();
  ToolRunStop(const ToolRunStop&) = delete;
  ToolRunStop& operator=(const ToolRunStop&) = delete;

 private:
  std::stop_token stop_;
  const std::stop_token* outer_;
};

// Whether the tool runs of this thread have been stopped: what they read is
// to be dropped, not kept.
bool tool_runs_stopped();

// Starts argv[0] (looked up on the inherited PATH) with no standard input,
// captures standard output and standard error, and waits for it, at most
// tool_deadline(argv[0]). A child still running then is killed together with
// everything it started, and reaped; its output says timed_out. None when the
// program cannot be started, or when the thread's tool runs are stopped
// (ToolRunStop). The child starts with no signal blocked and SIGPIPE at its
// default, whatever this process does with them.
std::optional<ChildOutput> run_child(const std::vector<std::string>& argv);
std::optional<ChildOutput> run_child(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds deadline);

// As run_child, with the inherited environment changed by `env_overrides`
// (NAME=value entries replace or add variables). argv[0] is still looked up on
// this process's own PATH.
std::optional<ChildOutput> run_child(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env_overrides);
std::optional<ChildOutput> run_child(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env_overrides,
                                     std::chrono::milliseconds deadline);

// Decodes bytes as UTF-8, replacing invalid sequences with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// What a run printed, as lossy UTF-8 trimmed at both ends, when it exited 0
// and printed something other than white space; none otherwise.
std::optional<std::string> answered_text(const std::optional<ChildOutput>& run);

}  // namespace orvanite::platform::macos
