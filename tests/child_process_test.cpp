#include "platform/macos/child_process.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(trim_whitespace("  name\n"), "name");
  EXPECT_EQ(trim_whitespace("\xC2\xA0name two\t"), "name two");  // no-break space counts
  EXPECT_EQ(trim_whitespace(" \n\t "), "");
}

TEST(RunChild, EnvironmentOverridesReplaceOrAddAndKeepTheRest) {
  ::setenv("ORVANITE_KEPT", "kept", 1);
  auto r = run_child({"sh", "-c", "printf '%s|%s|%s' \"$PATH\" \"$ORVANITE_ADDED\" \"$ORVANITE_KEPT\""},
                     {"PATH=/usr/bin:/bin", "ORVANITE_ADDED=added"});
  ::unsetenv("ORVANITE_KEPT");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "/usr/bin:/bin|added|kept");
}
