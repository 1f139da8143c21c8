#include "platform/macos/child_process.h"
#include "tool_standin.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

using namespace orvanite::platform::macos;

TEST(RunChild, CapturesStdoutAndStatus) {
  auto ok = run_child({"sh", "-c", "printf 'a\\nb'; echo noise >&2; exit 0"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exit_status, 0);
  EXPECT_EQ(ok->stdout_bytes, "a\nb");

  auto failed = run_child({"sh", "-c", "echo partial; exit 3"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_status, 3);
  EXPECT_EQ(failed->stdout_bytes, "partial\n");
}

TEST(RunChild, MissingProgramIsNone) {
  EXPECT_FALSE(run_child({"orvanite-no-such-tool-xyz"}));
  EXPECT_FALSE(run_child({}));
}

TEST(RunChild, LargeOutputOnBothStreamsDoesNotStall) {
  auto r = run_child({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes.size(), 300000u);
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated three-byte sequence: one replacement
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}


TEST(RunChild, EnvironmentOverridesReplaceOrAddAndKeepTheRest) {
  ::setenv("ORVANITE_KEPT", "kept", 1);
  auto r = run_child({"sh", "-c", "printf '%s|%s|%s' \"$PATH\" \"$ORVANITE_ADDED\" \"$ORVANITE_KEPT\""},
                     {"PATH=/usr/bin:/bin", "ORVANITE_ADDED=added"});
  ::unsetenv("ORVANITE_KEPT");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "/usr/bin:/bin|added|kept");
}

namespace {

// A killed process takes a moment to die; a live one never stops running.
bool ends(pid_t pid) {
  for (int i = 0; i < 2000 && process_running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !process_running(pid);
}

}  // namespace

TEST(RunChild, AChildPastItsDeadlineIsKilledWithWhatItStarted) {
  char tmpl[] = "/tmp/orvanite-child-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  const std::string pids = dir + "/pids";
  struct Case {
    const char* what;
    std::string script;
  } cases[] = {
      {"sleeps with its output open", "echo $$ > " + pids + "; echo started; sleep 1000 & echo $! >> " + pids + "; wait"},
      // Closing its output does not end the wait: the deadline covers the exit.
      {"closes its output and goes on", "echo $$ > " + pids + "; exec >&- 2>&-; sleep 1000 & echo $! >> " + pids + "; wait"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run_child({"sh", "-c", c.script}, std::chrono::milliseconds(1500));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_status, -1);
    auto started = pids_in(pids);
    ASSERT_FALSE(started.empty()) << "the shell, then its sleep once started";
    for (pid_t p : started) EXPECT_TRUE(ends(p)) << p;
  }
  std::filesystem::remove_all(dir);
}

TEST(RunChild, AChildWithinItsDeadlineIsNotMarked) {
  auto r = run_child({"sh", "-c", "echo done"}, std::chrono::milliseconds(60000));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_status, 0);
  EXPECT_EQ(r->stdout_bytes, "done\n");
}

TEST(ToolDeadline, EveryToolIsBoundedWellInsideTheDaemonsWatchdog) {
  using std::chrono::milliseconds;
  struct Case {
    const char* program;
    milliseconds want;
  } cases[] = {
      {"scutil", QUICK_TOOL_DEADLINE},       {"hostname", QUICK_TOOL_DEADLINE},
      {"sysctl", QUICK_TOOL_DEADLINE},       {"/usr/bin/which", QUICK_TOOL_DEADLINE},
      {"ioreg", QUERY_TOOL_DEADLINE},        {"/opt/homebrew/bin/ideviceinfo", QUERY_TOOL_DEADLINE},
      {"system_profiler", TOOL_DEADLINE},    {"xcrun", TOOL_DEADLINE},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_deadline(c.program), c.want) << c.program;
  // The identity tools run once, one after another, before the first
  // heartbeat: together they stay under the daemon's 20 s.
  EXPECT_LT(3 * QUICK_TOOL_DEADLINE + TOOL_DEADLINE, std::chrono::seconds(20));
}

// A thread asked to stop is never held by a tool: the run under way is killed
// with what it started and reads as never started; later runs do not start.
TEST(RunChild, AStopEndsTheRunUnderWayAndRefusesTheNext) {
  char tmpl[] = "/tmp/orvanite-child-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  const std::string pids = dir + "/pids";
  const std::string script = "echo $$ >> " + pids + "; sleep 1000 & echo $! >> " + pids + "; wait";
  std::optional<ChildOutput> stopped, after;
  std::jthread poll([&](std::stop_token stop) {
    const ToolRunStop tools(stop);
    EXPECT_FALSE(tool_runs_stopped());
    stopped = run_child({"sh", "-c", script}, std::chrono::minutes(10));
    EXPECT_TRUE(tool_runs_stopped());
    after = run_child({"sh", "-c", script});
  });
  std::vector<pid_t> started;
  for (int i = 0; i < 3000 && (started = pids_in(pids)).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(started.size(), 2u) << "the shell and its sleep";
  poll.request_stop();
  poll.join();
  EXPECT_FALSE(stopped);
  EXPECT_FALSE(after);
  EXPECT_EQ(pids_in(pids), started) << "a run after the stop started";
  for (pid_t p : started) EXPECT_TRUE(ends(p)) << p;
  std::filesystem::remove_all(dir);
}

// The app blocks its ending signals in every thread and ignores SIGPIPE; the
// tools it runs start as programs normally do.
TEST(RunChild, ToolsStartWithNoSignalBlockedOrIgnored) {
  std::optional<ChildOutput> r;
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    r = run_child({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
    ::sigaction(SIGPIPE, &before, nullptr);
  }).join();
  ASSERT_TRUE(r && r->exit_status == 0);
  unsigned long long blocked = ~0ULL, ignored = ~0ULL;
  ASSERT_EQ(std::sscanf(r->stdout_bytes.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << r->stdout_bytes;
  EXPECT_EQ(blocked, 0u);
  // What the test's own parent ignores is none of the app's business; these are.
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) EXPECT_EQ(ignored & (1ULL << (sig - 1)), 0u) << sig;
}
