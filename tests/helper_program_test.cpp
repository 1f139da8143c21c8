// The real daemon program, started as root in a private mount namespace whose
// /run is a temporary directory, so it binds its fixed socket path there.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/macos/helper_access.h"
#include "platform/macos/helper_client.h"
#include "platform/macos/smc.h"
#include "sim_env.h"

using namespace orvanite::platform::macos;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using orvanite::testing::SimEnv;

namespace {

constexpr int NO_NAMESPACE = 77;
const std::string LABEL = "com.quillanmoor.orvanite.smc-helper: ";

fs::path temp_dir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

// A copy of a tree that every user can read (and run): the checkout may lie
// under a directory that only its owner can enter.
void copy_readable(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive);
  fs::permissions(to, fs::perms(0755));
  if (!fs::is_directory(to)) return;
  for (const auto& e : fs::recursive_directory_iterator(to)) {
    fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
  }
}

class Program {
 public:
  // With `shared`, the program runs beside that one, on the same /run.
  explicit Program(const Program* shared = nullptr) {
    if (shared) {
      run_dir_ = shared->run_dir_;
    } else {
      run_dir_ = temp_dir("orvanite-run");
      owns_run_dir_ = true;
    }
    err_path_ = temp_dir("orvanite-run-err") / "stderr";
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (owns_run_dir_) fs::remove_all(run_dir_);
    fs::remove_all(err_path_.parent_path());
    if (!reachable_.empty()) fs::remove_all(reachable_);
  }

  // The socket as seen from outside the namespace.
  std::string socket() const {
    return (run_dir_ / fs::path(HELPER_SOCKET_PATH).filename()).string();
  }
  const fs::path& run_dir() const { return run_dir_; }

  // With a uid, the program runs as that user (group nogroup) after the
  // namespace is set up, from a copy of the binary (and of the simulated
  // Mac's profile) that the user can reach wherever the checkout lies.
  void start(std::optional<uid_t> uid = std::nullopt) {
    const std::string run = run_dir_.string();
    std::string binary = ORVANITE_SMC_HELPER;
    if (uid) {
      ::chmod(run.c_str(), 0777);
      reachable_ = temp_dir("orvanite-run-bin");
      ::chmod(reachable_.c_str(), 0755);
      copy_readable(binary, reachable_ / "orvanite-smc-helper");
      fs::permissions(reachable_ / "orvanite-smc-helper", fs::perms(0755));
      binary = (reachable_ / "orvanite-smc-helper").string();
      if (const char* profile = std::getenv("ORVANITE_SIM_PROFILE")) {
        copy_readable(profile, reachable_ / "profile");
        // This process must name the same profile, or the two would rebuild
        // the shared SMC table from their own.
        ::setenv("ORVANITE_SIM_PROFILE", (reachable_ / "profile").c_str(), 1);
      }
    }
    const int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here to exec.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(run.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(NO_NAMESPACE);
      }
      const gid_t nogroup = 65534;
      if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
                  ::setresuid(*uid, *uid, *uid) != 0)) {
        ::_exit(NO_NAMESPACE);
      }
      ::dup2(err_fd, STDERR_FILENO);
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err_fd);
  }

  // True once the socket is there; false when the program ended first.
  bool wait_listening() {
    for (int i = 0; i < 2000; ++i) {
      struct stat st{};
      if (::stat(socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && stderr_text().find("listening") != std::string::npos) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    wait_exit();
    return false;
  }

  int wait_exit() {
    if (pid_ > 0) {
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return status_;
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // The status once the program has ended; nothing while it runs.
  std::optional<int> ended() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
    if (pid_ > 0) return std::nullopt;
    return status_;
  }

  std::string stderr_text() const {
    std::ifstream in(err_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  fs::path run_dir_;
  bool owns_run_dir_ = false;
  fs::path err_path_;
  fs::path reachable_;
  pid_t pid_ = -1;
  int status_ = 0;
};

#define SKIP_WITHOUT_NAMESPACE(program)                                     \
  if (const int st = (program).wait_exit(); WIFEXITED(st) && WEXITSTATUS(st) == NO_NAMESPACE) \
  GTEST_SKIP() << "needs root with mount namespaces"

#define START_LISTENING(program, ...)                       \
  (program).start(__VA_ARGS__);                             \
  if (!(program).wait_listening()) {                        \
    SKIP_WITHOUT_NAMESPACE(program);                        \
    FAIL() << "not listening: " << (program).stderr_text(); \
  }

std::vector<uint8_t> raw(const char* key) {
  auto conn = SmcConnection::open();
  if (!conn) return {};
  auto r = conn->read_bytes(key);
  return r ? r->second : std::vector<uint8_t>{};
}

// The lines the program writes after "listening on": the rule of this
// machine's settings file, which the test cannot choose.
std::string rule_lines() {
  std::string out;
  for (const auto& line : access_rule(read_helper_config(std::string(HELPER_CONFIG_PATH))).lines) {
    out += LABEL + line + "\n";
  }
  return out;
}

const std::string LISTENING_ROOT =
    LABEL + "listening on /var/run/com.quillanmoor.orvanite.smc.sock root=true\n";
const std::string STOPPED = LABEL + "stopped (fans restored to Auto)\n";

// The program's last line.
std::string last_line(const std::string& text) {
  if (text.empty()) return text;
  const size_t start = text.rfind('\n', text.size() - 2);
  return text.substr(start == std::string::npos ? 0 : start + 1);
}

}  // namespace

TEST(HelperProgram, SigtermRestoresFansAndRemovesTheSocket) {
  SimEnv env("helper-fans");
  Program program;
  // A file left behind at the socket path is replaced.
  std::ofstream(program.socket()) << "stale";
  START_LISTENING(program);
  auto target = helper_client::call_at(program.socket(), Request::SetTarget{0, 6000});
  ASSERT_TRUE(target) << target.error();
  ASSERT_EQ(raw("F0Md"), std::vector<uint8_t>{1});
  ASSERT_EQ(raw("F0Tg"), (std::vector<uint8_t>{0x5D, 0xC0}));

  program.signal(SIGTERM);
  const int status = program.wait_exit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(program.socket()));
  EXPECT_EQ(raw("F0Md"), std::vector<uint8_t>{0});
  EXPECT_EQ(program.stderr_text(), LISTENING_ROOT + rule_lines() + STOPPED);
}

// A directory that cannot be removed stands where the daemon needs a file:
// it ends with status 1 and names the path.
TEST(HelperProgram, APathInTheWayEndsWithStatusOneAndIsNamed) {
  struct Case {
    const char* suffix;  // after the socket path
    std::string message;
  } cases[] = {
      {"", "bind /var/run/com.quillanmoor.orvanite.smc.sock failed: Address already in use (os error 98) (need root?)"},
      {".lock", "open /var/run/com.quillanmoor.orvanite.smc.sock.lock failed: Is a directory (os error 21) (need root?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    SimEnv env("helper-fans");
    Program program;
    fs::create_directories(fs::path(program.socket() + c.suffix) / "busy");
    program.start();
    const int status = program.wait_exit();
    SKIP_WITHOUT_NAMESPACE(program);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(program.stderr_text(), "orvanite-smc-helper: " + c.message + "\n");
  }
}

TEST(HelperProgram, WithoutRootEveryWriteIsRefused) {
  SimEnv env("helper-fans");
  Program program;
  START_LISTENING(program, 65534);
  auto ping = helper_client::call_at(program.socket(), Request::Ping{});
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_EQ(*ping, (Response{true, std::nullopt, false, true}));

  const std::string refused = " not privileged (use root SMC helper; not a chip block)";
  auto manual = helper_client::call_at(program.socket(), Request::SetMode{0, HelperFanMode::Manual});
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error(), "manual mode failed (SMC write failed for F0Md:" + refused +
                                "); Ftst fallback failed (SMC write failed for Ftst:" + refused + ")");
  EXPECT_EQ(raw("F0Md"), std::vector<uint8_t>{0});

  program.signal(SIGTERM);
  const int status = program.wait_exit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The final restore failed like every other write, and the last line says
  // so instead of claiming the fans were restored.
  const auto failed = [&](const std::string& key) {
    return key + ": SMC write failed for " + key + ":" + refused;
  };
  EXPECT_EQ(program.stderr_text(),
            LABEL + "warning \u2014 not running as root; AppleSMC writes will fail with not-privileged\n" +
                LABEL + "listening on /var/run/com.quillanmoor.orvanite.smc.sock root=false\n" +
                rule_lines() + LABEL + "stopped (restoring fans to Auto failed: " + failed("F0Md") +
                "; " + failed("F1Md") + "; " + failed("Ftst") + ")\n");
}

// Every signal whose default would end the daemon stops it in order instead:
// fans back to automatic, the socket gone, status 0.
TEST(HelperProgram, EverySignalThatWouldEndItRestoresFirst) {
  SimEnv env("helper-fans");
  const int signals[] = {SIGTERM, SIGINT,  SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                         SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,  SIGRTMIN};
  for (int sig : signals) {
    SCOPED_TRACE(strsignal(sig));
    Program program;
    START_LISTENING(program);
    ASSERT_TRUE(helper_client::call_at(program.socket(), Request::SetTarget{1, 4000}));
    ASSERT_EQ(raw("F1Md"), std::vector<uint8_t>{1});

    program.signal(sig);
    const int status = program.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(raw("F1Md"), std::vector<uint8_t>{0});
    EXPECT_FALSE(fs::exists(program.socket()));
    EXPECT_EQ(last_line(program.stderr_text()), STOPPED);
  }
}

// A stop while many clients change fans: no request lands after the final
// restore, and nothing still running touches what the exit tears down.
TEST(HelperProgram, StopDuringConcurrentWritesLeavesEveryFanAutomatic) {
  SimEnv env("helper-fans");
  constexpr int RUNS = 30;
  constexpr int WRITERS = 32;
  for (int run = 0; run < RUNS; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Program program;
    START_LISTENING(program);
    std::atomic<bool> done{false};
    std::atomic<int> applied{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
      writers.emplace_back([&, w] {
        for (uint32_t i = 0; !done.load(); ++i) {
          // Fan 10 has no mode key: its manual mode sets the force key.
          const Request request = w % 4 == 3 ? Request(Request::SetMode{10, HelperFanMode::Manual})
                                             : Request(Request::SetTarget{(w + i) % 2, 2000 + i % 3000});
          if (helper_client::call_at(program.socket(), request)) ++applied;
        }
      });
    }
    while (applied.load() < 2 * WRITERS) std::this_thread::yield();
    program.signal(SIGTERM);
    const int status = program.wait_exit();
    done = true;
    for (auto& t : writers) t.join();

    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n"
                                   << program.stderr_text();
    ASSERT_EQ(WEXITSTATUS(status), 0) << program.stderr_text();
    EXPECT_EQ(raw("F0Md"), std::vector<uint8_t>{0});
    EXPECT_EQ(raw("F1Md"), std::vector<uint8_t>{0});
    EXPECT_EQ(raw("Ftst"), std::vector<uint8_t>{0});
    EXPECT_FALSE(fs::exists(program.socket()));
    ASSERT_EQ(last_line(program.stderr_text()), STOPPED);
  }
}

// A daemon killed outright leaves the force key on; the next start clears it.
TEST(HelperProgram, RestartAfterKillClearsTheForceKey) {
  SimEnv env("helper-fans");
  Program first;
  START_LISTENING(first);
  ASSERT_TRUE(helper_client::call_at(first.socket(), Request::SetMode{10, HelperFanMode::Manual}));
  ASSERT_EQ(raw("Ftst"), std::vector<uint8_t>{1});
  first.signal(SIGKILL);
  first.wait_exit();
  ASSERT_EQ(raw("Ftst"), std::vector<uint8_t>{1});

  Program second(&first);  // finds the dead daemon's socket file
  START_LISTENING(second);
  EXPECT_EQ(raw("Ftst"), std::vector<uint8_t>{0});
  second.signal(SIGTERM);
  const int status = second.wait_exit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(last_line(second.stderr_text()), STOPPED);
}

// A second daemon leaves a live one alone: its socket, and its fans.
TEST(HelperProgram, SecondDaemonExitsAndTheFirstStillServes) {
  SimEnv env("helper-fans");
  Program first;
  {
    // A dead daemon's socket file is no obstacle.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, first.socket().c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  START_LISTENING(first);
  ASSERT_TRUE(helper_client::call_at(first.socket(), Request::SetTarget{0, 5000}));

  Program second(&first);
  second.start();
  const int status = second.wait_exit();
  SKIP_WITHOUT_NAMESPACE(second);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(second.stderr_text(),
            "orvanite-smc-helper: another helper is already listening on "
            "/var/run/com.quillanmoor.orvanite.smc.sock\n");

  EXPECT_EQ(raw("F0Md"), std::vector<uint8_t>{1});  // not restored by the second
  auto ping = helper_client::call_at(first.socket(), Request::Ping{});
  ASSERT_TRUE(ping) << ping.error();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_EQ(raw("F0Md"), std::vector<uint8_t>{0});
}

// Started at the same instant, two daemons cannot both pass the live-helper
// check: exactly one serves, the other ends as a second daemon does.
TEST(HelperProgram, TwoDaemonsStartedTogetherLeaveExactlyOneRunning) {
  SimEnv env("helper-fans");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Program a;
    Program b(&a);
    a.start();
    b.start();
    // Wait for the loser; if both keep running, the deadline says so.
    Program* loser = nullptr;
    Program* winner = nullptr;
    for (int i = 0; i < 3000 && !loser; ++i) {
      if (a.ended()) loser = &a, winner = &b;
      else if (b.ended()) loser = &b, winner = &a;
      else std::this_thread::sleep_for(10ms);
    }
    if (loser) {
      SKIP_WITHOUT_NAMESPACE(*loser);
    }
    ASSERT_NE(loser, nullptr) << "both daemons kept running";
    const int status = loser->wait_exit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(loser->stderr_text(),
              "orvanite-smc-helper: another helper is already listening on "
              "/var/run/com.quillanmoor.orvanite.smc.sock\n");
    ASSERT_TRUE(winner->wait_listening()) << winner->stderr_text();
    auto ping = helper_client::call_at(winner->socket(), Request::Ping{});
    ASSERT_TRUE(ping) << ping.error();
    winner->signal(SIGTERM);
    EXPECT_EQ(winner->wait_exit(), 0);
  }
}
