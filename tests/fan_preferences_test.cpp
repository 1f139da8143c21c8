// Fan preferences turned into daemon requests, against an in-process daemon
// stand-in on a temporary socket that records every request line.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "commands.h"
#include "platform/macos/helper_client.h"

namespace {

using namespace orvanite;
namespace macos = orvanite::platform::macos;
namespace fs = std::filesystem;
using models::FanControlPref;
using models::FanInfo;
using models::FanMode;

// The error a call reports when no daemon is listening, used to build the expected failure texts
// below.
const std::string NOT_INSTALLED(macos::HELPER_NOT_INSTALLED_MESSAGE);
const std::string OK_LINE = R"({"ok":true})";

// Accepts connections one at a time, reads one line, answers with what
// `answer` gives for it and closes, as the daemon does.
class FakeDaemon {
 public:
  // By default every request is answered with OK_LINE, so the daemon accepts everything.
  explicit FakeDaemon(std::function<std::string(const std::string&)> answer = [](const std::string&) {
    return OK_LINE;
  })
      : answer_(std::move(answer)) {
    std::string tmpl = (fs::temp_directory_path() / "orvanite-fans-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place, which is why tmpl must be a writable
    // string; each FakeDaemon thus gets its own directory and socket.
    dir_ = ::mkdtemp(tmpl.data());
    path_ = (dir_ / "helper.sock").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zero-initialized sockaddr_un keeps its last byte as the terminator; a longer path would
    // be cut short.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    // A failed bind or listen is recorded as a test failure, but construction goes on and the
    // serving thread still starts.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
      ADD_FAILURE() << "cannot listen on " << path_;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    // serve sees stop_ within one 20 ms poll timeout; the listener is closed only after the join,
    // so the loop never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(listener_);
    fs::remove_all(dir_);
  }

  commands::HelperCall client() const {
    // Each call through the returned function opens a fresh connection to this socket; the path is
    // copied into the lambda.
    return [path = path_](const macos::Request& r) { return macos::helper_client::call_at(path, r); };
  }
  std::vector<std::string> lines() {
    // A copy is returned under the lock because the serving thread appends to lines_ concurrently.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 20 ms timeout lets the loop check stop_ again; a timeout or a poll error just goes
      // round again.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A 5-second receive timeout keeps a client that never sends a newline from holding the
      // loop; whatever was read is still recorded.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string line;
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
      {
        std::lock_guard lock(mutex_);
        // The line is stored without its newline and before the answer is made, so refused
        // requests appear in lines() as well.
        lines_.push_back(line);
      }
      // The newline ends the single reply line the client reads.
      std::string reply = answer_(line) + "\n";
      (void)!::write(fd, reply.data(), reply.size());
      ::close(fd);
    }
  }

  std::function<std::string(const std::string&)> answer_;
  fs::path dir_;
  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// A client whose daemon is not there.
commands::HelperCall no_daemon() {
  return [](const macos::Request& r) {
    // No socket can exist under this directory, so every call fails the way it does when the
    // daemon is not installed.
    return macos::helper_client::call_at("/nonexistent/orvanite-test/helper.sock", r);
  };
}

// Minimum and current speeds are fixed at 1200 and 2000; only the maximum, mode and target vary
// between tests.
FanInfo fan(uint32_t id, std::string name, uint32_t max, FanMode mode = FanMode::Auto,
            std::optional<uint32_t> target = std::nullopt) {
  FanInfo f;
  f.id = id;
  f.name = std::move(name);
  f.minRpm = 1200;
  f.maxRpm = max;
  f.currentRpm = 2000;
  f.targetRpm = target;
  f.mode = mode;
  return f;
}

// Starts from the default settings and replaces only the per-fan preferences.
models::AppSettings prefs(std::map<uint32_t, FanControlPref> modes) {
  auto s = models::AppSettings::default_();
  s.fanModes = std::move(modes);
  return s;
}

// The two maxima differ, so the rpm in a setTarget shows whose maximum was used.
const std::vector<FanInfo> TWO_FANS = {fan(0, "Left", 5800), fan(1, "Right", 6200)};

TEST(ApplyFanPreferences, FullPowerFanGetsItsMaximumAndTheOthersGoAuto) {
  FakeDaemon daemon;
  auto applied = commands::apply_fan_preferences(prefs({{1, FanControlPref::FullPower}, {0, FanControlPref::Auto}}),
                                                 TWO_FANS, daemon.client());
  EXPECT_TRUE(applied) << applied.error();
  // Requests follow the fan list: fan 0 (Auto) gets setMode auto, then fan 1 (full power) gets
  // setTarget at its own maximum, 6200.
  EXPECT_EQ(daemon.lines(), (std::vector<std::string>{R"({"cmd":"setMode","id":0,"mode":"auto"})",
                                                       R"({"cmd":"setTarget","id":1,"rpm":6200})"}));
}

// When no fan in the list is at full power, including a preference for id 7 that no fan has, one
// restoreAllAuto is sent instead of per-fan requests.
TEST(ApplyFanPreferences, NoFanAtFullPowerRestoresAll) {
  struct Case {
    const char* name;
    std::map<uint32_t, FanControlPref> modes;
  } cases[] = {
      {"empty map", {}},
      {"all auto", {{0, FanControlPref::Auto}, {1, FanControlPref::Auto}}},
      {"full power for a fan that does not exist", {{7, FanControlPref::FullPower}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    EXPECT_TRUE(commands::apply_fan_preferences(prefs(c.modes), TWO_FANS, daemon.client()));
    EXPECT_EQ(daemon.lines(), std::vector<std::string>{R"({"cmd":"restoreAllAuto"})"});
  }
}

TEST(ApplyFanPreferences, NoFansSendsNothing) {
  FakeDaemon daemon;
  // An empty fan list sends nothing and succeeds, even though fan 0 is set to full power.
  EXPECT_TRUE(commands::apply_fan_preferences(prefs({{0, FanControlPref::FullPower}}), {}, daemon.client()));
  EXPECT_TRUE(daemon.lines().empty());
}

TEST(ApplyFanPreferences, EveryFailureIsNamedAfterItsFanAndTheLoopGoesOn) {
  auto applied =
      commands::apply_fan_preferences(prefs({{1, FanControlPref::FullPower}}), TWO_FANS, no_daemon());
  ASSERT_FALSE(applied);
  // Both fans fail against the missing daemon; each error is prefixed with its fan's name and they
  // are joined with "; " in list order.
  EXPECT_EQ(applied.error(), "Left: " + NOT_INSTALLED + "; Right: " + NOT_INSTALLED);

  // The daemon refuses only the first request; the second still goes out.
  FakeDaemon refusing([](const std::string& line) {
    // Only fan 0's setMode is refused; fan 1's setTarget is accepted, so the error names Left
    // alone and two lines show the loop went on.
    return line.find("setMode") != std::string::npos ? R"({"ok":false,"error":"unknown fan id 0"})" : OK_LINE;
  });
  applied = commands::apply_fan_preferences(prefs({{1, FanControlPref::FullPower}}), TWO_FANS, refusing.client());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "Left: unknown fan id 0");
  EXPECT_EQ(refusing.lines().size(), 2u);
}

TEST(ApplyFanPreferences, MissingDaemonMattersOnlyWhileAFanReadsManual) {
  auto auto_prefs = prefs({{0, FanControlPref::Auto}});
  // All preferences auto and every fan reading auto: the missing daemon is not reported.
  EXPECT_TRUE(commands::apply_fan_preferences(auto_prefs, TWO_FANS, no_daemon()));

  std::vector<FanInfo> one_manual = {fan(0, "Left", 5800), fan(1, "Right", 6200, FanMode::Manual, 6200)};
  auto applied = commands::apply_fan_preferences(auto_prefs, one_manual, no_daemon());
  ASSERT_FALSE(applied);
  // Once fan 1 reads manual the failure is reported as the bare message, with no fan name in
  // front.
  EXPECT_EQ(applied.error(), NOT_INSTALLED);
}

TEST(ReclaimFanPreferences, OnlyFullPowerFansNotAtTheirMaximumAreSetAgain) {
  struct Case {
    const char* name;
    FanInfo fan;
    FanControlPref pref;
    bool sent;
  } cases[] = {
      {"manual at max - 300", fan(1, "Right", 6200, FanMode::Manual, 5900), FanControlPref::FullPower, false},
      {"manual at max", fan(1, "Right", 6200, FanMode::Manual, 6200), FanControlPref::FullPower, false},
      {"manual one below", fan(1, "Right", 6200, FanMode::Manual, 5899), FanControlPref::FullPower, true},
      {"manual without target", fan(1, "Right", 6200, FanMode::Manual), FanControlPref::FullPower, true},
      {"auto with a high target", fan(1, "Right", 6200, FanMode::Auto, 6200), FanControlPref::FullPower, true},
      {"target at the top of u32", fan(1, "Right", 6200, FanMode::Manual, UINT32_MAX), FanControlPref::FullPower,
       false},
      {"preference auto, reading manual and slow", fan(1, "Right", 6200, FanMode::Manual, 2000),
       FanControlPref::Auto, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon;
    commands::reclaim_fan_preferences({c.fan}, prefs({{c.fan.id, c.pref}}), daemon.client());
    auto expected = c.sent ? std::vector<std::string>{R"({"cmd":"setTarget","id":1,"rpm":6200})"}
                           : std::vector<std::string>{};
    EXPECT_EQ(daemon.lines(), expected);
  }
}

TEST(ReclaimFanPreferences, WalksTheListInOrderAndIgnoresFailures) {
  std::vector<FanInfo> fans = {fan(0, "Left", 5800), fan(1, "Right", 6200), fan(2, "Third", 5000)};
  auto settings = prefs({{0, FanControlPref::FullPower}, {2, FanControlPref::FullPower}});
  FakeDaemon refusing([](const std::string&) { return R"({"ok":false,"error":"busy"})"; });
  commands::reclaim_fan_preferences(fans, settings, refusing.client());
  // Fan 1 has no preference and is skipped; refusals stop nothing, so both full-power fans are
  // set, in list order.
  EXPECT_EQ(refusing.lines(), (std::vector<std::string>{R"({"cmd":"setTarget","id":0,"rpm":5800})",
                                                         R"({"cmd":"setTarget","id":2,"rpm":5000})"}));
  // The call returns nothing; failed calls to a missing daemon end quietly.
  commands::reclaim_fan_preferences(fans, settings, no_daemon());  // nothing to report, nothing thrown
}

}  // namespace
