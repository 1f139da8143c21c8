/*
 * Checks that normalize_popup_widgets drops repeated metrics while keeping each one at its first
 * position, and that Result holds either a value or an error.
 */
#include "models.h"

#include <gtest/gtest.h>

using namespace orvanite::models;

TEST(NormalizePopupWidgets, KeepsFirstOccurrence) {
  using M = TrayMetric;
  struct Case {
    std::vector<M> in, out;
  };
  std::vector<M> all(ALL_TRAY_METRICS.begin(), ALL_TRAY_METRICS.end());
  // The full metric list already has no repeats, so it passes through unchanged.
  const Case cases[] = {
      {{M::FanRpm, M::CpuTemp, M::FanRpm, M::Memory, M::CpuTemp}, {M::FanRpm, M::CpuTemp, M::Memory}},
      {{}, {}},
      {all, all},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_popup_widgets(c.in), c.out);
}

#include "result.h"

TEST(Result, HoldsValueOrError) {
  orvanite::Result<int> good(5);
  orvanite::Result<int> bad(orvanite::err("boom"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "boom");
}
