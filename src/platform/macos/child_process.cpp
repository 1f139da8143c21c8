/*
 * Spawns command-line tools and collects what they print. run_child makes pipes for standard
 * output and error, plus a wake-up pipe tied to the thread's stop token, and starts the child in a
 * process group of its own. It polls the pipes until both close, the deadline passes or a stop is
 * requested, then waits for the exit with growing naps; on deadline or stop it kills the whole
 * group and reaps it. ToolRunStop publishes its token through a thread-local pointer that
 * run_child reads.
 */
#include "platform/macos/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

#include "utf8_text.h"

extern char** environ;

namespace orvanite::platform::macos {
namespace {

// Owns one descriptor and closes it on scope exit, so every early return in run_child releases the
// pipe ends made so far; -1 means none.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  // Close-on-exec keeps these ends out of the child except where the spawn actions dup them onto
  // its standard output and error.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

// The stop of this thread's tool runs, while a ToolRunStop lives on it.
thread_local const std::stop_token* t_tool_stop = nullptr;

bool stop_requested() { return t_tool_stop != nullptr && t_tool_stop->stop_requested(); }

}  // namespace

ToolRunStop::ToolRunStop(std::stop_token stop) : stop_(std::move(stop)), outer_(t_tool_stop) { t_tool_stop = &stop_; }

// Puts back the outer token, which is right only when the stops of one thread end in reverse order
// of creation.
ToolRunStop::~ToolRunStop() { t_tool_stop = outer_; }

bool tool_runs_stopped() { return stop_requested(); }

std::chrono::milliseconds tool_deadline(std::string_view program) {
  // Only the part after the last slash counts: "/usr/sbin/sysctl" gives "sysctl" and so 2000 ms,
  // while an unlisted name such as "system_profiler" gets TOOL_DEADLINE.
  auto slash = program.rfind('/');
  std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  if (name == "scutil" || name == "hostname" || name == "sysctl" || name == "which") return QUICK_TOOL_DEADLINE;
  if (name == "ioreg" || name == "ideviceinfo") return QUERY_TOOL_DEADLINE;
  return TOOL_DEADLINE;
}

std::optional<ChildOutput> run_child(const std::vector<std::string>& argv) {
  return run_child(argv, std::vector<std::string>{});
}

std::optional<ChildOutput> run_child(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
  return run_child(argv, {}, deadline);
}

std::optional<ChildOutput> run_child(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env_overrides) {
  if (argv.empty()) return std::nullopt;
  return run_child(argv, env_overrides, tool_deadline(argv[0]));
}

std::optional<ChildOutput> run_child(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env_overrides,
                                     std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  if (argv.empty() || argv[0].empty() || stop_requested()) return std::nullopt;
  const Clock::time_point until = Clock::now() + deadline;
  Fd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return std::nullopt;
  // Readable once the thread's tool runs are stopped, so the wait for the
  // child's output ends at once.
  Fd stop_r, stop_w;
  // The wake-up pipe exists only under a ToolRunStop; otherwise its ends stay -1, which poll
  // skips, and the callback is registered on an empty token that never fires.
  if (t_tool_stop != nullptr && !make_pipe(stop_r, stop_w)) return std::nullopt;
  // One byte makes stop_r readable and wakes poll at once; it is never read, because the loop
  // condition then sees the stop.
  std::stop_callback on_stop(t_tool_stop != nullptr ? *t_tool_stop : std::stop_token(),
                             [fd = stop_w.fd] { (void)!::write(fd, "", 1); });

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, STDERR_FILENO);
  // A group of its own, so a tool killed at its deadline takes whatever it
  // started with it (a helper left behind would hold the pipes open).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  // This process blocks its ending signals and ignores SIGPIPE; a tool must
  // not inherit either.
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<char*> env;
  // Each inherited entry whose name before '=' matches any override is dropped and the overrides
  // are appended in order, e.g. PATH=/bin, LANG=C with LANG=en_US.UTF-8 gives PATH=/bin,
  // LANG=en_US.UTF-8. The pointers refer into environ and env_overrides, so both must stay
  // unchanged until the spawn.
  if (!env_overrides.empty()) {
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; e && *e; ++e) {
      std::string_view name = name_of(*e);
      bool replaced = false;
      for (const auto& o : env_overrides) replaced = replaced || name_of(o) == name;
      if (!replaced) env.push_back(*e);
    }
    for (const auto& o : env_overrides) env.push_back(const_cast<char*>(o.c_str()));
    env.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(),
                          env_overrides.empty() ? environ : env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  // The parent's write ends must close, or the read ends would never reach end-of-file and the
  // loop would run to the deadline.
  out_w.reset();
  err_w.reset();

  auto remaining_ms = [&until] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // Capped at 60 s so the count fits poll's int timeout, and 0 once the deadline has passed, so
    // poll returns at once and the loop marks timed_out.
    return left > 0 ? static_cast<int>(std::min<long long>(left, 60'000)) : 0;
  };

  // Drain both pipes together so a chatty standard error cannot stall the child.
  ChildOutput result;
  std::string discarded_stderr;
  char buf[8192];
  pollfd fds[3] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}, {stop_r.fd, POLLIN, 0}};
  int open_fds = 2;
  bool stopped = false;
  while (open_fds > 0 && !result.timed_out && !(stopped = stop_requested())) {
    int ready = ::poll(fds, 3, remaining_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (Clock::now() >= until) result.timed_out = true;
      continue;
    }
    for (auto& p : fds) {
      if (p.fd == stop_r.fd) continue;
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (p.fd == out_r.fd ? result.stdout_bytes : discarded_stderr).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        p.fd = -1;
        --open_fds;
      }
    }
    // Standard error is read only so the child never blocks on a full pipe; its bytes are dropped
    // every round.
    discarded_stderr.clear();
  }

  // A child may close its output and still go on: the deadline holds for its
  // exit too.
  int status = 0;
  auto nap = std::chrono::milliseconds(1);
  while (!result.timed_out && !(stopped = stopped || stop_requested())) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return result;
    }
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= until) {
      result.timed_out = true;
      break;
    }
    // Naps of 1, 2, 4 ms and so on up to 50 ms, never past the deadline plus one millisecond, so a
    // quick exit is seen within milliseconds.
    std::this_thread::sleep_for(std::min(nap, std::chrono::milliseconds(remaining_ms() + 1)));
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }

  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case the group could not be made
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  // A stopped run reads as never started even if it printed; a timed-out run keeps its output,
  // with exit status -1.
  if (stopped) return std::nullopt;
  result.exit_status = -1;
  return result;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t len = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT steps past one well-formed sequence, or past a maximal ill-formed subpart with c
    // negative; e.g. "a\xFFb" becomes "a", U+FFFD, "b", valid sequences being copied byte for
    // byte.
    U8_NEXT(s, i, len, c);
    if (c < 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD for each maximal invalid subpart
    } else {
      out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

std::optional<std::string> answered_text(const std::optional<ChildOutput>& run) {
  if (!run || run->exit_status != 0) return std::nullopt;
  std::string out(text::trim_white_space(utf8_lossy(run->stdout_bytes)));
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace orvanite::platform::macos
