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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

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

class Program {
 public:
  Program() {
    std::string tmpl = (fs::temp_directory_path() / "orvanite-run-XXXXXX").string();
    run_dir_ = ::mkdtemp(tmpl.data());
    err_path_ = run_dir_.string() + ".stderr";
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(run_dir_);
    fs::remove(err_path_);
  }

  // The socket as seen from outside the namespace.
  std::string socket() const {
    return (run_dir_ / fs::path(HELPER_SOCKET_PATH).filename()).string();
  }
  const fs::path& run_dir() const { return run_dir_; }

  // With a uid, the program runs as that user (group nogroup) after the
  // namespace is set up.
  void start(std::optional<uid_t> uid = std::nullopt) {
    const std::string run = run_dir_.string();
    if (uid) ::chmod(run.c_str(), 0777);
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
      ::execl(ORVANITE_SMC_HELPER, ORVANITE_SMC_HELPER, static_cast<char*>(nullptr));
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

  std::string stderr_text() const {
    std::ifstream in(err_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  fs::path run_dir_;
  std::string err_path_;
  pid_t pid_ = -1;
  int status_ = 0;
};

#define SKIP_WITHOUT_NAMESPACE(program)                                     \
  if (const int st = (program).wait_exit(); WIFEXITED(st) && WEXITSTATUS(st) == NO_NAMESPACE) \
  GTEST_SKIP() << "needs root with mount namespaces"

std::vector<uint8_t> raw(const char* key) {
  auto conn = SmcConnection::open();
  if (!conn) return {};
  auto r = conn->read_bytes(key);
  return r ? r->second : std::vector<uint8_t>{};
}

}  // namespace

TEST(HelperProgram, SigtermRestoresFansAndRemovesTheSocket) {
  SimEnv env("helper-fans");
  Program program;
  // A file left behind at the socket path is replaced.
  std::ofstream(program.socket()) << "stale";
  program.start();
  if (!program.wait_listening()) {
    SKIP_WITHOUT_NAMESPACE(program);
    FAIL() << "not listening: " << program.stderr_text();
  }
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
  EXPECT_EQ(program.stderr_text(),
            LABEL + "listening on /var/run/com.quillanmoor.orvanite.smc.sock root=true\n" + LABEL +
                "stopped (fans restored to Auto)\n");
}

TEST(HelperProgram, BindFailureEndsWithStatusOne) {
  SimEnv env("helper-fans");
  Program program;
  // A directory that cannot be removed stands at the socket path.
  fs::create_directories(fs::path(program.socket()) / "busy");
  program.start();
  const int status = program.wait_exit();
  SKIP_WITHOUT_NAMESPACE(program);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(program.stderr_text(),
            "orvanite-smc-helper: bind /var/run/com.quillanmoor.orvanite.smc.sock failed: "
            "Address already in use (os error 98) (need root?)\n");
}

TEST(HelperProgram, WithoutRootEveryWriteIsRefused) {
  SimEnv env("helper-fans");
  Program program;
  program.start(65534);
  if (!program.wait_listening()) {
    SKIP_WITHOUT_NAMESPACE(program);
    FAIL() << "not listening: " << program.stderr_text();
  }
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
  EXPECT_EQ(program.stderr_text(),
            LABEL + "warning \u2014 not running as root; AppleSMC writes will fail with not-privileged\n" +
                LABEL + "listening on /var/run/com.quillanmoor.orvanite.smc.sock root=false\n" + LABEL +
                "stopped (fans restored to Auto)\n");
}
