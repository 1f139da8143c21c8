/*
 * Checks that rfc3339_utc writes a UTC time with a +00:00 offset, drops the trailing zero digits
 * of the fraction, and leaves the fraction out entirely when it is zero, so 1 ms comes out as
 * .001.
 */
#include "platform/macos/time_text.h"

#include <gtest/gtest.h>

using namespace orvanite::platform::macos;

TEST(Rfc3339Utc, FewestFractionDigitsThatKeepTheValue) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / 3 / 9} + hours{7} + minutes{5} + seconds{9};
  struct Case {
    long long ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "2026-03-09T07:05:09+00:00"},
      {123'000'000, "2026-03-09T07:05:09.123+00:00"},
      {123'456'000, "2026-03-09T07:05:09.123456+00:00"},
      {123'456'789, "2026-03-09T07:05:09.123456789+00:00"},
      {1'000'000, "2026-03-09T07:05:09.001+00:00"},
      {1, "2026-03-09T07:05:09.000000001+00:00"},
  };
  for (const auto& c : cases) {
    // The case's nanosecond count is printed with a failure, so the row that broke can be found.
    auto t = time_point_cast<system_clock::duration>(base + nanoseconds{c.ns});
    EXPECT_EQ(rfc3339_utc(t), c.text) << c.ns;
  }
}
