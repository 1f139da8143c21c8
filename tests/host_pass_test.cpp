#include "devtools/host_pass.h"

#include <gtest/gtest.h>

#include <thread>

#include <atomic>
#include "sim_env.h"

using orvanite::testing::SimEnv;

// Both poll threads run the whole set of readers at the same time; their
// caches and the shared SMC state must hold up.
TEST(HostPass, ConcurrentPassesOnTheDefaultLaptop) {
  SimEnv env;
  orvanite::platform::macos::Collector collector;  // shared, as the app's poll threads share one
  auto first = orvanite::devtools::collect_host_pass(collector);
  ASSERT_EQ(first.fans.size(), 2u);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        auto h = orvanite::devtools::collect_host_pass(collector);
        bool ok = h.hostname == first.hostname && h.modelId == "Mac14,5" && h.fans.size() == 2 &&
                  h.temperatures == first.temperatures && h.battery == first.battery &&
                  h.memory.totalBytes == first.memory.totalBytes && h.gpuLoad == first.gpuLoad &&
                  h.cpuLoad.percent >= 0 && h.cpuLoad.percent <= 100;
        if (!ok) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}
