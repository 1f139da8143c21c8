// The daemon's server run in-process on a temporary socket, driven through the
// app's client and raw connections, on the simulated Mac.
#include "platform/macos/helper_server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/macos/helper_client.h"
#include "platform/macos/helper_line_io.h"
#include "platform/macos/smc.h"
#include "sim_env.h"

extern char** environ;

using namespace orvanite::platform::macos;
using namespace std::chrono_literals;
namespace hs = orvanite::platform::macos::helper_server;
namespace fs = std::filesystem;
using orvanite::testing::SimEnv;
using Bytes = std::vector<uint8_t>;

namespace {

const std::string NOT_PRIVILEGED_F0MD =
    "SMC write failed for F0Md: not privileged (use root SMC helper; not a chip block)";
const std::string TIMEOUT_LINE = "heartbeat timeout \u2014 restoring fans to Auto (app quit/crash?)";

Bytes raw(const std::string& key) {
  auto conn = SmcConnection::open();
  if (!conn) return {};
  auto r = conn->read_bytes(key);
  return r ? r->second : Bytes{};
}

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};  // a hung daemon fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the daemon received back until it closed the connection.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// What the server reports through its hooks; shared with its threads, which
// may outlive the test body by one watchdog period.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  uint64_t checks = 0;
  std::atomic<int64_t> now_ns{0};
};

class Daemon {
 public:
  explicit Daemon(hs::Options options = {}, bool fake_clock = false)
      : probe_(std::make_shared<Probe>()) {
    std::string tmpl = (fs::temp_directory_path() / "orvanite-helper-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    ::chmod(dir_.c_str(), 0755);  // reachable by the unprivileged peers below
    options_ = std::move(options);
    options_.accept_pause = 5ms;  // answers sooner; the loop is the same
    options_.socket_path = (dir_ / "helper.sock").string();
    options_.stop = std::make_shared<std::atomic<bool>>(false);
    auto probe = probe_;
    options_.log = [probe](std::string_view line) {
      std::lock_guard lock(probe->mu);
      probe->lines.emplace_back(line);
      probe->cv.notify_all();
    };
    options_.after_watchdog_check = [probe] {
      std::lock_guard lock(probe->mu);
      ++probe->checks;
      probe->cv.notify_all();
    };
    if (fake_clock) {
      options_.now = [probe] { return hs::Clock::time_point(std::chrono::nanoseconds(probe->now_ns.load())); };
    }
    thread_ = std::thread([this] {
      auto r = hs::run(options_);
      std::lock_guard lock(probe_->mu);
      result_ = r ? "" : r.error();
      ended_ = true;
      probe_->cv.notify_all();
    });
    std::unique_lock lock(probe_->mu);
    probe_->cv.wait(lock, [this] {
      return ended_ || std::any_of(probe_->lines.begin(), probe_->lines.end(), [](const std::string& l) {
               return l.rfind("listening on ", 0) == 0;
             });
    });
  }
  ~Daemon() {
    stop();
    fs::remove_all(dir_);
  }

  void stop() {
    options_.stop->store(true);
    if (thread_.joinable()) thread_.join();
  }

  const std::string& path() const { return options_.socket_path; }

  orvanite::Result<Response> call(const Request& r) { return helper_client::call_at(path(), r); }

  // Sends raw bytes, then half-closes, and returns the whole answer.
  std::string exchange(const std::string& bytes) {
    int fd = connect_to(path());
    if (fd < 0) return "<no connection>";
    if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string out = read_to_end(fd);
    ::close(fd);
    return out;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(probe_->mu);
    return probe_->lines;
  }
  size_t count(const std::string& line) {
    auto l = lines();
    return static_cast<size_t>(std::count(l.begin(), l.end(), line));
  }

  // Waits until the watchdog has finished `n` more checks.
  void wait_checks(uint64_t n) {
    std::unique_lock lock(probe_->mu);
    const uint64_t target = probe_->checks + n;
    probe_->cv.wait(lock, [&] { return probe_->checks >= target; });
  }
  void set_clock(std::chrono::nanoseconds t) { probe_->now_ns.store(t.count()); }

 private:
  fs::path dir_;
  hs::Options options_;
  std::shared_ptr<Probe> probe_;
  std::thread thread_;
  std::string result_;
  bool ended_ = false;
};

Response ok_answer() { return Response{true, std::nullopt, std::nullopt, std::nullopt}; }

}  // namespace

TEST(HelperServer, PingAndStatusTellWhetherRoot) {
  SimEnv env("helper-fans");
  hs::Options options;
  options.allowed_group = "";
  Daemon daemon(options);
  auto ping = daemon.call(Request::Ping{});
  ASSERT_TRUE(ping) << ping.error();
  // The rule in force follows the listening line, before any answer.
  const std::string listening = "listening on " + daemon.path() + " root=true";
  EXPECT_EQ(daemon.lines(), (std::vector<std::string>{listening, "root only"}));
  EXPECT_EQ(*ping, (Response{true, std::nullopt, true, true}));
  auto status = daemon.call(Request::Status{});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (Response{true, std::nullopt, true, std::nullopt}));
  auto heartbeat = daemon.call(Request::Heartbeat{});
  ASSERT_TRUE(heartbeat) << heartbeat.error();
  EXPECT_EQ(*heartbeat, ok_answer());
}

TEST(HelperServer, ModesAndTargetsReachTheFanKeys) {
  SimEnv env("helper-fans");
  Daemon daemon;
  struct Step {
    Request request;
    std::vector<std::pair<std::string, Bytes>> keys;  // after the step
  } steps[] = {
      {Request::SetMode{0, HelperFanMode::Manual}, {{"F0Md", {1}}, {"F1Md", {0}}}},
      {Request::SetTarget{0, 6000}, {{"F0Md", {1}}, {"F0Tg", {0x5D, 0xC0}}}},
      {Request::SetTarget{1, 1000}, {{"F1Md", {1}}, {"F1Tg", {0x00, 0x00, 0x7A, 0x44}}}},
      {Request::SetTarget{0, 20000}, {{"F0Tg", {0xFF, 0xFF}}}},
      {Request::SetMode{0, HelperFanMode::Auto}, {{"F0Md", {0}}, {"F1Md", {1}}, {"Ftst", {0}}}},
      {Request::RestoreAllAuto{}, {{"F0Md", {0}}, {"F1Md", {0}}, {"Ftst", {0}}}},
  };
  for (const auto& s : steps) {
    auto r = daemon.call(s.request);
    ASSERT_TRUE(r) << request_text(s.request) << ": " << r.error();
    EXPECT_EQ(*r, ok_answer());
    for (const auto& [key, want] : s.keys) EXPECT_EQ(raw(key), want) << request_text(s.request) << " " << key;
  }
}

TEST(HelperServer, ForceKeyFallbackAndJoinedRestoreErrors) {
  SimEnv env("helper-stuck");
  Daemon daemon;
  // Fan 0's mode key refuses: the force key takes over and the answer is ok.
  ASSERT_TRUE(daemon.call(Request::SetMode{0, HelperFanMode::Manual}));
  EXPECT_EQ(raw("Ftst"), Bytes{1});

  // Auto fails on the same key and leaves the force key alone.
  auto back = daemon.call(Request::SetMode{0, HelperFanMode::Auto});
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), NOT_PRIVILEGED_F0MD);
  EXPECT_EQ(raw("Ftst"), Bytes{1});

  const std::string joined =
      "F0Md: " + NOT_PRIVILEGED_F0MD + "; F1Md: SMC key not found: F1Md";
  auto restore = daemon.call(Request::RestoreAllAuto{});
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error(), joined);
  EXPECT_EQ(raw("Ftst"), Bytes{0});

  // A force key this daemon did not set (an earlier run's) is cleared too.
  ASSERT_TRUE(write_key_bytes("Ftst", {1}));
  auto again = daemon.call(Request::RestoreAllAuto{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), joined);
  EXPECT_EQ(raw("Ftst"), Bytes{0});
}

TEST(HelperServer, FanTenUsesTheForceKeyAndAutoClearsIt) {
  SimEnv env("helper-fans");
  Daemon daemon;
  // "F10Md" is no key: the force key is set, then "F10Tg" fails.
  auto target = daemon.call(Request::SetTarget{10, 2000});
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error(), "invalid SMC key");
  EXPECT_EQ(raw("Ftst"), Bytes{1});

  // Auto on a real fan also writes the force key off, but keeps the flag...
  ASSERT_TRUE(daemon.call(Request::SetMode{0, HelperFanMode::Auto}));
  EXPECT_EQ(raw("Ftst"), Bytes{0});
  // ...so the next restore writes it off again.
  ASSERT_TRUE(write_key_bytes("Ftst", {1}));
  ASSERT_TRUE(daemon.call(Request::RestoreAllAuto{}));
  EXPECT_EQ(raw("Ftst"), Bytes{0});
}

TEST(HelperServer, BothWritesFailing) {
  SimEnv env("helper-locked");
  Daemon daemon;
  const std::string both = "manual mode failed (" + NOT_PRIVILEGED_F0MD +
                           "); Ftst fallback failed (SMC key not found: Ftst)";
  auto manual = daemon.call(Request::SetMode{0, HelperFanMode::Manual});
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error(), both);
  const Bytes target_before = raw("F0Tg");
  auto target = daemon.call(Request::SetTarget{0, 5000});
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error(), both);
  EXPECT_EQ(raw("F0Tg"), target_before);
  // No fan count and no force key set: nothing to write, nothing fails.
  EXPECT_TRUE(daemon.call(Request::RestoreAllAuto{}));
}

TEST(HelperServer, RawLines) {
  SimEnv env("helper-fans");
  Daemon daemon;
  const std::string pong = "{\"ok\":true,\"root\":true,\"pong\":true}\n";
  struct Case {
    std::string sent;
    std::string answer;
  } cases[] = {
      {"\n", "{\"ok\":false,\"error\":\"bad request: EOF while parsing a value at line 1 column 0\"}\n"},
      {"   \t\n", "{\"ok\":false,\"error\":\"bad request: EOF while parsing a value at line 1 column 0\"}\n"},
      {"{\"cmd\":\"Ping\"}\n",
       "{\"ok\":false,\"error\":\"bad request: unknown variant `Ping`, expected one of `ping`, "
       "`heartbeat`, `status`, `setMode`, `setTarget`, `restoreAllAuto` at line 1 column 13\"}\n"},
      {"{\"cmd\":\"ping\",\"cmd\":\"ping\"}\n",
       "{\"ok\":false,\"error\":\"bad request: duplicate field `cmd` at line 1 column 19\"}\n"},
      {"{\"cmd\":\"setTarget\",\"id\":1,\"rpm\":4294967296}\n",
       "{\"ok\":false,\"error\":\"bad request: invalid value: integer `4294967296`, expected u32\"}\n"},
      {"  {\"cmd\":\"ping\"}  \r\n", pong},
      {"{\"cmd\":\"ping\"}", pong},  // the stream's end ends the line
      {"{\"cmd\":\"ping\"}\n{\"cmd\":\"restoreAllAuto\"", pong},
      // No answer: nothing sent, bytes that are not UTF-8, a line longer than
      // the read buffer.
      {"", ""},
      {"{\"cmd\":\"\xFF\"}\n", ""},
      {std::string(HELPER_READ_BUFFER + 10, ' ') + "{\"cmd\":\"ping\"}\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(daemon.exchange(c.sent), c.answer) << c.sent.substr(0, 50);
  EXPECT_TRUE(daemon.call(Request::Ping{}));
}

TEST(HelperServer, LateLineStillAnswered) {
  SimEnv env("helper-fans");
  Daemon daemon;
  int fd = connect_to(daemon.path());
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(300ms);
  // In two pieces, as a slow peer may send it.
  for (const std::string piece : {"{\"cmd\":", "\"status\"}\n"}) {
    ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(read_to_end(fd), "{\"ok\":true,\"root\":true}\n");
  ::close(fd);
}

TEST(HelperServer, ALineMustArriveWholeWithinTheTimeOut) {
  SimEnv env("helper-fans");
  hs::Options options;
  options.client_timeout = 300ms;
  Daemon daemon(options);
  int fd = connect_to(daemon.path());
  ASSERT_GE(fd, 0);
  // A space every 50 ms would keep a time-out per read from ever firing; the
  // line's own deadline closes the connection, unanswered. (The loop's bound
  // is only there so a daemon that never closes fails the test.)
  bool closed = false;
  std::string answer;
  for (int i = 0; i < 1200 && !closed; ++i) {
    if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) {
      // The close can come between two sends: the next one finds it.
      closed = errno == EPIPE || errno == ECONNRESET;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) {
      char buf[256];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) answer.append(buf, static_cast<size_t>(n));
      closed = n <= 0;
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(daemon.call(Request::Ping{}));
}

TEST(HelperServer, SilentAndIdleConnectionsAreBounded) {
  SimEnv env("helper-fans");
  hs::Options options;
  options.client_timeout = 300ms;
  Daemon daemon(options);

  // A connection that never sends is closed without an answer.
  int silent = connect_to(daemon.path());
  ASSERT_GE(silent, 0);
  EXPECT_EQ(read_to_end(silent), "");
  ::close(silent);

  // A thousand idle connections at once: no thread per connection, and the
  // daemon stays up.
  auto threads = [] {
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{});
  };
  const auto before = threads();
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    int fd = connect_to(daemon.path());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // One thread per connection would make a thousand.
  for (int i = 0; i < 20; ++i) {
    EXPECT_LT(threads(), before + 64);
    std::this_thread::sleep_for(20ms);
  }
  for (int fd : idle) ::close(fd);
  // Still serving once it has worked through the closed ones (each ping waits
  // at most 5 s; a loaded machine may need several).
  bool answered = false;
  for (int i = 0; i < 12 && !answered; ++i) answered = bool(daemon.call(Request::Ping{}));
  EXPECT_TRUE(answered);
}

TEST(HelperServer, WatchdogRestoresOnlyAfterTheTimeout) {
  SimEnv env("helper-fans");
  hs::Options options;
  options.watchdog_period = 1ms;
  Daemon daemon(options, /*fake_clock=*/true);
  const auto s = [](double seconds) {
    return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
  };

  // Without manual control, no time-out however long the silence.
  daemon.set_clock(s(1000));
  daemon.wait_checks(3);
  EXPECT_EQ(daemon.count(TIMEOUT_LINE), 0u);

  // Manual at 1000 s; ping and status do not count as heartbeats.
  ASSERT_TRUE(daemon.call(Request::SetTarget{0, 3000}));
  daemon.set_clock(s(1015));
  ASSERT_TRUE(daemon.call(Request::Ping{}));
  ASSERT_TRUE(daemon.call(Request::Status{}));
  daemon.set_clock(s(1020));  // exactly 20 s: not yet
  daemon.wait_checks(3);
  EXPECT_EQ(daemon.count(TIMEOUT_LINE), 0u);
  EXPECT_EQ(raw("F0Md"), Bytes{1});
  daemon.set_clock(s(1020) + std::chrono::nanoseconds(1));
  daemon.wait_checks(3);
  EXPECT_EQ(daemon.count(TIMEOUT_LINE), 1u);
  EXPECT_EQ(raw("F0Md"), Bytes{0});
  daemon.set_clock(s(1100));
  daemon.wait_checks(3);
  EXPECT_EQ(daemon.count(TIMEOUT_LINE), 1u);  // once per lapse

  // A heartbeat moves the deadline.
  daemon.set_clock(s(2000));
  ASSERT_TRUE(daemon.call(Request::SetTarget{1, 3000}));
  daemon.set_clock(s(2015));
  ASSERT_TRUE(daemon.call(Request::Heartbeat{}));
  daemon.set_clock(s(2030));
  daemon.wait_checks(3);
  EXPECT_EQ(daemon.count(TIMEOUT_LINE), 1u);
  EXPECT_EQ(raw("F1Md"), Bytes{1});
  daemon.set_clock(s(2035.5));
  daemon.wait_checks(3);
  EXPECT_EQ(daemon.count(TIMEOUT_LINE), 2u);
  EXPECT_EQ(raw("F1Md"), Bytes{0});

  // Auto after manual keeps manual control marked active: the watchdog
  // still restores once the heartbeats stop.
  daemon.set_clock(s(3000));
  ASSERT_TRUE(daemon.call(Request::SetMode{1, HelperFanMode::Manual}));
  ASSERT_TRUE(daemon.call(Request::SetMode{1, HelperFanMode::Auto}));
  ASSERT_TRUE(write_key_bytes("F0Md", {1}));  // someone else's manual fan
  daemon.set_clock(s(3021));
  daemon.wait_checks(3);
  EXPECT_EQ(daemon.count(TIMEOUT_LINE), 3u);
  EXPECT_EQ(raw("F0Md"), Bytes{0});
}

TEST(HelperServer, HeartbeatExpiry) {
  const hs::Clock::time_point t0{};
  struct Case {
    bool manual;
    std::chrono::nanoseconds elapsed;
    bool expired;
  } cases[] = {
      {true, 20s, false},
      {true, 20s + std::chrono::nanoseconds(1), true},
      {true, 21s, true},
      {false, 1000s, false},
  };
  for (const auto& c : cases) {
    hs::HelperState state{t0, c.manual, false};
    EXPECT_EQ(hs::heartbeat_expired(state, t0 + c.elapsed, 20s), c.expired)
        << c.manual << " " << c.elapsed.count();
  }
}

TEST(HelperServer, StopRestoresFansAndRemovesTheSocket) {
  SimEnv env("helper-fans");
  auto daemon = std::make_unique<Daemon>();
  const std::string path = daemon->path();
  ASSERT_TRUE(daemon->call(Request::SetTarget{1, 4000}));
  ASSERT_EQ(raw("F1Md"), Bytes{1});
  daemon->stop();
  EXPECT_EQ(raw("F1Md"), Bytes{0});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(daemon->lines().back(), "stopped (fans restored to Auto)");
}

// --- peers that are not root --------------------------------------------------

namespace {

// Runs the request through the client as another user; "ok <answer>" or
// "error <text>".
std::string call_as(const std::string& socket, uid_t uid, gid_t gid, const std::string& groups,
                    const Request& request) {
  int out[2];
  if (::pipe(out) != 0) return "<pipe>";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string uid_s = std::to_string(uid), gid_s = std::to_string(gid);
  const std::string req = request_text(request);
  const char* argv[] = {ORVANITE_HELPER_CALL_AS, socket.c_str(), uid_s.c_str(), gid_s.c_str(),
                        groups.c_str(), req.c_str(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text = rc == 0 ? read_to_end(out[0]) : "<spawn>";
  ::close(out[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

TEST(HelperServer, OnlyRootAndTheAllowedGroupChangeFans) {
  SimEnv env("helper-fans");
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  struct Case {
    std::string allowed_group;
    gid_t gid;
    std::string groups;
    Request request;
    std::string want;
    Bytes f0md_after;
  } cases[] = {
      {"sudo", nogroup, "-", Request::SetTarget{0, 3000}, "error not authorized", {0}},
      {"sudo", nogroup, "-", Request::Heartbeat{}, "error not authorized", {0}},
      {"sudo", nogroup, "-", Request::RestoreAllAuto{}, "error not authorized", {0}},
      {"sudo", nogroup, "-", Request::Ping{}, "ok {\"ok\":true,\"root\":true,\"pong\":true}", {0}},
      {"sudo", nogroup, "-", Request::Status{}, "ok {\"ok\":true,\"root\":true}", {0}},
      {"", nogroup, "-", Request::SetMode{0, HelperFanMode::Manual}, "error not authorized", {0}},
      // A member by primary group, and by a supplementary group.
      {"nogroup", nogroup, "-", Request::SetMode{0, HelperFanMode::Manual}, "ok {\"ok\":true}", {1}},
      {"nogroup", 4242, "65534", Request::SetMode{0, HelperFanMode::Manual}, "ok {\"ok\":true}", {1}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_key_bytes("F0Md", {0}));
    hs::Options options;
    options.allowed_group = c.allowed_group;
    Daemon daemon(options);
    EXPECT_EQ(call_as(daemon.path(), nobody, c.gid, c.groups, c.request), c.want)
        << c.allowed_group << " " << request_text(c.request);
    EXPECT_EQ(raw("F0Md"), c.f0md_after) << c.allowed_group << " " << request_text(c.request);
  }
}

TEST(HelperServer, AllowedGroupFromTheSettingsFile) {
  const fs::path file = fs::temp_directory_path() / ("orvanite-helper-conf-" + std::to_string(::getpid()));
  struct Case {
    const char* text;  // null: no file
    std::string want;
  } cases[] = {
      {nullptr, std::string(DEFAULT_ALLOWED_GROUP)},
      {"allowed_group=staff\n", "staff"},
      {"# who may change fans\n  allowed_group = wheel  \n", "wheel"},
      {"allowed_group=a\nallowed_group=b\n", "b"},
      {"allowed_group=\n", ""},
      {"other=1\nallowed_group\n", std::string(DEFAULT_ALLOWED_GROUP)},
      {"allowed_group=staff # the app's users\n", "staff"},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.text) {
      std::ofstream(file) << c.text;
      fs::permissions(file, fs::perms(0644));
    }
    const HelperConfig config = read_helper_config(file.string());
    EXPECT_EQ(config.allowed_group, c.want) << (c.text ? c.text : "<none>");
    EXPECT_EQ(config.ignored, "") << (c.text ? c.text : "<none>");
  }
  fs::remove(file);
}

namespace {

// helper_crowd run as another user: connections held against the daemon.
class Crowd {
 public:
  Crowd(const std::string& socket, uid_t uid, size_t connections, int send_every_ms, bool reconnect) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string uid_s = std::to_string(uid), n_s = std::to_string(connections),
                      every_s = std::to_string(send_every_ms), again_s = reconnect ? "1" : "0";
    const char* argv[] = {ORVANITE_HELPER_CROWD, socket.c_str(), uid_s.c_str(), n_s.c_str(),
                          every_s.c_str(), again_s.c_str(), nullptr};
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
    ready_ = line() == "ready";
  }
  ~Crowd() {
    if (to_ >= 0) ::close(to_);  // the tool ends at the end of its input
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (from_) std::fclose(from_);
  }
  bool ready() const { return ready_; }

  // How many of its connections the daemon has closed so far.
  long closed() {
    (void)!::write(to_, "closed?\n", 8);
    const std::string l = line();
    return l.rfind("closed ", 0) == 0 ? std::stol(l.substr(7)) : -1;
  }

 private:
  std::string line() {
    char buf[128];
    if (!from_ || !std::fgets(buf, sizeof buf, from_)) return "";
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    return l;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
  bool ready_ = false;
};

}  // namespace

TEST(HelperServer, OneUserHoldsAtMostEightConnections) {
  SimEnv env("helper-fans");
  hs::Options options;
  options.client_timeout = 600s;  // only the bound closes anything here
  Daemon daemon(options);
  Crowd crowd(daemon.path(), 65534, 20, 0, /*reconnect=*/false);
  ASSERT_TRUE(crowd.ready());
  // The crowd's connections were queued before this one: once it is
  // answered, each of them has been taken or turned away.
  ASSERT_TRUE(daemon.call(Request::Ping{}));
  EXPECT_EQ(crowd.closed(), 12);
}

// Slow and idle connections of one local user, however many, never keep
// root's heartbeat from being answered.
TEST(HelperServer, SlowAndIdleCrowdsDoNotStarveRoot) {
  SimEnv env("helper-fans");
  hs::Options options;
  options.client_timeout = 1s;  // so the slow ones meet their deadline during the test
  Daemon daemon(options);
  struct Phase {
    size_t connections;
    int send_every_ms;  // 0: idle
  } phases[] = {{64, 300}, {1000, 0}};
  for (const auto& phase : phases) {
    SCOPED_TRACE(std::to_string(phase.connections) + " connections");
    Crowd crowd(daemon.path(), 65534, phase.connections, phase.send_every_ms, /*reconnect=*/true);
    ASSERT_TRUE(crowd.ready());
    int answered = 0;
    for (const auto until = std::chrono::steady_clock::now() + 4s; std::chrono::steady_clock::now() < until;) {
      auto r = daemon.call(Request::Heartbeat{});
      EXPECT_TRUE(r) << r.error();
      answered += r ? 1 : 0;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(answered, 0);
    EXPECT_GT(crowd.closed(), 0);  // the crowd was there, and turned away
  }
}

TEST(HelperServer, SettingsFileIsTrustedOnlyAsRoots) {
  SimEnv env("helper-fans");
  const fs::path dir = fs::temp_directory_path() / ("orvanite-helper-conf-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "helper.conf").string();
  const std::string allowed = "ok {\"ok\":true}", refused = "error not authorized";
  struct Case {
    std::string text;  // empty: a FIFO at the path
    uid_t owner;
    mode_t mode;
    std::vector<std::string> lines;
    std::string nobody_gets;
  } cases[] = {
      {"allowed_group=nogroup\n", 0, 0644, {"allowed group: nogroup"}, allowed},
      {"allowed_group=nogroup # the app's users\n", 0, 0600, {"allowed group: nogroup"}, allowed},
      {"allowed_group=65534\n", 0, 0644, {"allowed group: 65534"}, allowed},
      {"allowed_group=nogroup\n", 65534, 0644,
       {"ignoring " + file + ": owned by uid 65534, not by root", "root only"}, refused},
      {"allowed_group=nogroup\n", 0, 0666,
       {"ignoring " + file + ": writable by group or others", "root only"}, refused},
      {"allowed_group=nogroup\n", 0, 0664,
       {"ignoring " + file + ": writable by group or others", "root only"}, refused},
      {"", 0, 0644, {"ignoring " + file + ": not a regular file", "root only"}, refused},
      {"allowed_group=no-such-group-here\n", 0, 0644, {"no group named no-such-group-here", "root only"},
       refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.empty() ? "FIFO" : c.text);
    fs::remove(file);
    if (c.text.empty()) {
      ASSERT_EQ(::mkfifo(file.c_str(), c.mode), 0);
    } else {
      std::ofstream(file) << c.text;
    }
    ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    ASSERT_TRUE(write_key_bytes("F0Md", {0}));

    hs::Options options;
    options.config_path = file;
    Daemon daemon(options);
    EXPECT_EQ(call_as(daemon.path(), 65534, 65534, "-", Request::SetMode{0, HelperFanMode::Manual}),
              c.nobody_gets);
    // Written before the first request is served.
    std::vector<std::string> want{"listening on " + daemon.path() + " root=true"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(daemon.lines(), want);
  }
  fs::remove_all(dir);
}
