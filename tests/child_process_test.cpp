#include "platform/macos/child_process.h"
#include "tool_standin.h"
#include "utf8_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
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

TEST(TrimWhitespace, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(orvanite::text::trim_white_space("  name\n"), "name");
  EXPECT_EQ(orvanite::text::trim_white_space("\xC2\xA0name two\t"), "name two");  // no-break space counts
  EXPECT_EQ(orvanite::text::trim_white_space(" \n\t "), "");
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
