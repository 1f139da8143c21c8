// The helper socket's cost: round trips of one "heartbeat" request from the
// app's client to the daemon's server (run in a child process on a temporary
// socket), alone and with 1,000 idle connections held open beside it; the
// daemon's resident memory as requests go by and with 10,000 connections open.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/macos/helper_client.h"
#include "platform/macos/helper_server.h"

using namespace orvanite::platform::macos;
namespace fs = std::filesystem;

namespace {

// Returns the number after "field:" in the process's /proc status file, which is in kB for the
// memory fields. It returns -1 when the file can't be read or no line starts with that field. For
// "VmRSS:\t   5120 kB", strtol skips the tab and spaces and stops at " kB", giving 5120.
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Connections that send nothing; closed when the holder goes.
struct Idle {
  std::vector<int> fds;
  // Opens n stream connections to the socket. The whole program exits on the first one that fails
  // to open or connect, so a run never measures with fewer connections than it asked for.
  Idle(const std::string& socket, size_t n) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The value-initialized address keeps its last byte zero, so copying at most size - 1 bytes
    // leaves the path terminated.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    for (size_t i = 0; i < n; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("idle connection");
        std::exit(1);
      }
      fds.push_back(fd);
    }
    // Queued behind them: once it is answered, the daemon holds them all.
    if (!helper_client::call_at(socket, Request::Ping{})) std::exit(1);
  }
  // Closing the descriptors lets the daemon see each peer end its connection.
  ~Idle() {
    for (int fd : fds) ::close(fd);
  }
};

struct RoundTrips {
  double median = 0, p99 = 0;
  int failures = 0;
};

// Times n heartbeat calls made one after another and reports the median and the 99th percentile in
// microseconds. A failed call still contributes its time and is also counted as a failure. n must
// be at least 1 for the percentile pick to have a sample.
RoundTrips heartbeats(const std::string& socket, int n) {
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(n));
  RoundTrips r;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!helper_client::call_at(socket, Request::Heartbeat{})) ++r.failures;
    const auto t1 = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  // Picks a rank on the sorted times, with the index truncated. With 20,000 samples the median is
  // element 9,999 (0.5 × 19,999 = 9,999.5) and p99 is element 19,799.
  const auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  r.median = at(0.5);
  r.p99 = at(0.99);
  return r;
}

}  // namespace

int main() {
  constexpr int REQUESTS = 20'000;
  rlimit limit{};
  // The soft limit on open files is raised to the hard limit before the fork. Both this process,
  // which holds up to 10,000 idle connections, and the daemon, which accepts them, inherit the
  // raised limit. If raising fails, an idle connection beyond the limit ends the run.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::string tmpl = (fs::temp_directory_path() / "orvanite-helper-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX inside tmpl's own buffer, so the returned path names a fresh
  // directory that holds the socket and the simulator's state.
  const fs::path dir = ::mkdtemp(tmpl.data());
  ::setenv("ORVANITE_SIM_STATE_DIR", (dir / "sim").c_str(), 1);
  ::unsetenv("ORVANITE_SIM_PROFILE");
  const std::string socket = (dir / "helper.sock").string();

  const pid_t daemon = ::fork();
  if (daemon == 0) {
    helper_server::Options options;
    options.socket_path = socket;
    options.log = [](std::string_view) {};
    // The idle connections come from this benchmark's own uid and must stay
    // open while it measures: no bound per uid, and a line deadline longer
    // than the run.
    options.max_connections_per_uid = std::numeric_limits<size_t>::max();
    options.client_timeout = std::chrono::minutes(10);
    // The child runs the server until it returns. _exit then ends the copied process without
    // running the parent's exit handlers.
    auto r = helper_server::run(options);
    ::_exit(r ? 0 : 1);
  }
  // The parent pings every 10 ms until the child's server answers, so no measurement starts before
  // the server is listening.
  while (!helper_client::call_at(socket, Request::Ping{})) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::printf("daemon memory (VmRSS) at start: %ld kB\n", status_kb(daemon, "VmRSS"));
  const RoundTrips alone = heartbeats(socket, REQUESTS);
  std::printf("  after %d requests: %ld kB\n", REQUESTS, status_kb(daemon, "VmRSS"));
  RoundTrips beside;
  {
    Idle idle(socket, 1'000);
    beside = heartbeats(socket, REQUESTS);
  }
  // A second lone run after the idle connections close. Averaging it with the first run, just
  // below, evens out drift over the benchmark.
  const RoundTrips again = heartbeats(socket, REQUESTS);
  std::printf("  after %d requests: %ld kB\n", 3 * REQUESTS, status_kb(daemon, "VmRSS"));

  std::printf("heartbeat round trip, %d requests each (median / p99, us):\n", REQUESTS);
  std::printf("  alone                        %7.1f / %7.1f  (%d failed)\n", alone.median, alone.p99,
              alone.failures);
  std::printf("  beside 1,000 idle connections %7.1f / %7.1f  (%d failed)\n", beside.median,
              beside.p99, beside.failures);
  std::printf("  alone again                  %7.1f / %7.1f  (%d failed)\n", again.median, again.p99,
              again.failures);
  const double base_median = (alone.median + again.median) / 2, base_p99 = (alone.p99 + again.p99) / 2;
  std::printf("  ratio beside / alone: median %.2f, p99 %.2f\n", beside.median / base_median,
              beside.p99 / base_p99);

  // Both readings are taken while the second idle holder is alive, so their difference counts only
  // its 10,000 open connections. For example, 4,000 kB more gives 4,000 × 1024 / 10,000 ≈ 410
  // bytes each.
  const long before = status_kb(daemon, "VmRSS");
  long with = 0;
  {
    Idle idle(socket, 10'000);
    with = status_kb(daemon, "VmRSS");
  }
  std::printf("daemon memory with 10,000 connections open: %ld kB (%ld kB before, %.0f bytes each)\n",
              with, before, (with - before) * 1024.0 / 10'000);

  ::kill(daemon, SIGTERM);
  int status = 0;
  ::waitpid(daemon, &status, 0);
  fs::remove_all(dir);
  const int failures = alone.failures + beside.failures + again.failures;
  // The run passes only if no heartbeat failed and the daemon exited normally with status 0 after
  // SIGTERM. A daemon killed by the signal itself leaves WIFEXITED false and fails the run.
  return failures == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
