// The helper socket's cost: round trips of one "heartbeat" request from the
// app's client to the daemon's server (run in a child process on a temporary
// socket), and the daemon's resident memory as requests go by.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/macos/helper_client.h"
#include "platform/macos/helper_server.h"

using namespace orvanite::platform::macos;
namespace fs = std::filesystem;

namespace {

long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main() {
  constexpr int REQUESTS = 100'000;
  std::string tmpl = (fs::temp_directory_path() / "orvanite-helper-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  ::setenv("ORVANITE_SIM_STATE_DIR", (dir / "sim").c_str(), 1);
  ::unsetenv("ORVANITE_SIM_PROFILE");
  const std::string socket = (dir / "helper.sock").string();

  const pid_t daemon = ::fork();
  if (daemon == 0) {
    helper_server::Options options;
    options.socket_path = socket;
    options.log = [](std::string_view) {};
    auto r = helper_server::run(options);
    ::_exit(r ? 0 : 1);
  }
  while (!helper_client::call_at(socket, Request::Ping{})) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::vector<double> micros;
  micros.reserve(REQUESTS);
  int failures = 0;
  std::printf("daemon memory (VmRSS) after requests:\n");
  std::printf("  %7d: %ld kB\n", 0, status_kb(daemon, "VmRSS"));
  for (int i = 1; i <= REQUESTS; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!helper_client::call_at(socket, Request::Heartbeat{})) ++failures;
    const auto t1 = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (i == 1'000 || i == 10'000 || i == 50'000 || i == REQUESTS) {
      std::printf("  %7d: %ld kB\n", i, status_kb(daemon, "VmRSS"));
    }
  }
  std::printf("  peak (VmHWM): %ld kB\n", status_kb(daemon, "VmHWM"));

  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  std::printf("heartbeat round trip over %d requests (%d failed):\n", REQUESTS, failures);
  std::printf("  median %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n", at(0.5), at(0.9),
              at(0.99), micros.back());

  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
