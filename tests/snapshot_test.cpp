#include <gtest/gtest.h>

#include <regex>

#include "platform/macos/macos.h"
#include "sim_env.h"

using namespace orvanite::platform::macos;
using namespace std::chrono_literals;
using orvanite::models::AppleDevice;
using orvanite::testing::SimEnv;

TEST(DeviceCache, OneSecondRuleAndInvalidation) {
  DeviceCache cache;
  const CacheClock::time_point t0{100s};
  CacheClock::time_point now = t0;
  int discoveries = 0;
  const CacheNowFn clock = [&] { return now; };
  const DiscoverFn discover = [&] {
    ++discoveries;
    AppleDevice d;
    d.id = "usb:" + std::to_string(discoveries);
    return std::vector<AppleDevice>{d};
  };
  const auto ids = [](const std::vector<AppleDevice>& v) {
    std::string s;
    for (const auto& d : v) s += d.id + ";";
    return s;
  };

  // Nothing before the first discovery, and invalidating nothing keeps it so.
  EXPECT_TRUE(cache.list().empty());
  cache.invalidate(now);
  EXPECT_TRUE(cache.list().empty());
  EXPECT_FALSE(cache.fresh(now));

  enum class Op { Collect, Refresh, Invalidate };
  struct Step {
    std::chrono::nanoseconds at;
    Op op;
    int discoveries;
    std::string list;  // what the cache holds afterwards
  } steps[] = {
      {0s, Op::Collect, 1, "usb:1;"},
      {500ms, Op::Collect, 1, "usb:1;"},
      {1s - 1ns, Op::Collect, 1, "usb:1;"},
      {1s, Op::Collect, 2, "usb:2;"},  // stored at 1 s
      {1200ms, Op::Invalidate, 2, "usb:2;"},  // the list stays...
      {1200ms, Op::Collect, 3, "usb:3;"},     // ...but is no longer fresh
      {5s, Op::Refresh, 4, "usb:4;"},
      {5900ms, Op::Collect, 4, "usb:4;"},
  };
  for (const auto& s : steps) {
    now = t0 + s.at;
    switch (s.op) {
      case Op::Collect:
        EXPECT_EQ(ids(cached_or_discovered(cache, clock, discover)), s.list) << s.at.count();
        break;
      case Op::Refresh:
        refresh_cache(cache, clock, discover);
        break;
      case Op::Invalidate:
        cache.invalidate(now);
        break;
    }
    EXPECT_EQ(discoveries, s.discoveries) << s.at.count();
    EXPECT_EQ(ids(cache.list()), s.list) << s.at.count();
  }
}

TEST(Snapshot, HostDevicesAndPollTime) {
  SimEnv env;  // the default laptop: two fans, a battery, Bluetooth and USB devices
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

  Collector collector;

  // Before any discovery the host snapshot has no devices.
  auto before = collector.collect_host_snapshot();
  EXPECT_TRUE(before.devices.empty());
  EXPECT_EQ(before.host.fans.size(), 2u);
  EXPECT_TRUE(std::regex_match(before.polledAt, rfc3339)) << before.polledAt;

  auto full = collector.collect_snapshot();
  EXPECT_FALSE(full.devices.empty());
  EXPECT_FALSE(full.host.hostname.empty());
  EXPECT_TRUE(full.host.battery.chargePercent.has_value());
  EXPECT_TRUE(std::regex_match(full.polledAt, rfc3339)) << full.polledAt;

  // The host poll reuses the list; invalidating keeps it for the poll threads.
  EXPECT_EQ(collector.collect_host_snapshot().devices, full.devices);
  invalidate_device_cache();
  EXPECT_EQ(devices_from_cache(), full.devices);
}
