/*
 * Tests the host load readers: memory and storage figures worked out from raw counters, network
 * byte rates taken from successive interface samples, the storage probe's time-based cache and the
 * first CPU reading. Each test gets a fresh LoadReader from the fixture, so network and CPU
 * readings begin with no previous sample. Sample times are built from a fixed t0 plus offsets
 * rather than the wall clock. The pure helpers are checked against case tables, while read_memory,
 * probe_storage and read_cpu_load run against the real machine, with memory compared to
 * /proc/meminfo.
 */
#include "platform/macos/load.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "platform/host_stats.h"

using namespace orvanite::platform::macos;
using namespace std::chrono_literals;
using orvanite::models::MemoryInfo;
using orvanite::models::StorageInfo;
namespace os = orvanite::platform::os;

namespace orvanite::models {
// gtest prints these on a failed EXPECT_EQ; they must sit in the types' namespace for lookup to
// find them.
void PrintTo(const MemoryInfo& m, std::ostream* os) {
  *os << "{" << m.usedBytes << ", " << m.totalBytes << ", " << m.percent << "}";
}
void PrintTo(const StorageInfo& s, std::ostream* os) {
  *os << "{" << s.usedBytes << ", " << s.totalBytes << ", " << s.percent << "}";
}
}  // namespace orvanite::models

class Load : public ::testing::Test {
 protected:
  LoadReader load;  // each test starts with no previous sample
  const Instant t0 = Instant{} + 1000s;
};

// First case: app pages are internal minus purgeable, 1050 - 50 = 1000, and used is (1000 + 100
// wired + 25 compressed) × 16384 bytes.
TEST_F(Load, MemoryFromCounters) {
  constexpr uint64_t GB = 1ull << 30;
  struct Case {
    const char* name;
    uint64_t total, page;
    os::VmStatistics64 vm;
    MemoryInfo want;
  } cases[] = {
      {"app + wired + compressed", 16 * GB, 16384,
       {.wire_count = 100, .purgeable_count = 50, .compressor_page_count = 25, .internal_page_count = 1050},
       {(1000 + 100 + 25) * 16384ull, 16 * GB, (1125.0 * 16384) * 100 / (16.0 * GB)}},
      {"purgeable above internal counts as no app memory", 1 << 20, 4096,
       {.wire_count = 10, .purgeable_count = 150, .compressor_page_count = 6, .internal_page_count = 100},
       {16 * 4096, 1 << 20, 6.25}},
      {"capped at the total", 4096 * 10, 4096, {.wire_count = 50}, {4096 * 10, 4096 * 10, 100.0}},
      {"no total", 0, 4096, {.wire_count = 50}, {0, 0, 0.0}},
      {"no page size", 1 << 20, 0, {.wire_count = 50}, {0, 0, 0.0}},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_from_counts(c.total, c.page, c.vm), c.want) << c.name;
}

TEST_F(Load, MemoryOfThisMachine) {
  // Needs a machine with /proc/meminfo, whose first line is MemTotal in kB.
  std::ifstream in("/proc/meminfo");
  std::string name;
  uint64_t total_kb = 0;
  in >> name >> total_kb;
  ASSERT_EQ(name, "MemTotal:");
  auto m = read_memory();
  EXPECT_EQ(m.totalBytes, total_kb * 1024);
  EXPECT_GT(m.usedBytes, 0u);
  EXPECT_LE(m.usedBytes, m.totalBytes);
}

TEST_F(Load, NetworkRatesFromSamples) {
  using IC = os::InterfaceCounters;
  auto sample = [](uint64_t rx, uint64_t tx) {
    return std::vector<IC>{{"lo0", 1u << 30, 1u << 30}, {"en0", rx, tx}, {"utun3", 777, 777}};
  };
  // Only en0 counts. With no previous sample the rates are 0; a sample 100 ms later is too soon
  // and is not kept, so the 2 s sample measures from t0: (5000 - 1000) / 2 = 2000 and (2500 - 500)
  // / 2 = 1000.
  EXPECT_EQ(load.read_network_from(sample(1000, 500), t0), std::make_pair(0.0, 0.0));
  EXPECT_EQ(load.read_network_from(sample(9000, 900), t0 + 100ms), std::make_pair(0.0, 0.0));  // too soon: stored rates
  EXPECT_EQ(load.read_network_from(sample(5000, 2500), t0 + 2s), std::make_pair(2000.0, 1000.0));
  // 249 ms after the last sample is too soon again, so the stored rates come back.
  EXPECT_EQ(load.read_network_from(sample(9000, 9000), t0 + 2s + 249ms), std::make_pair(2000.0, 1000.0));
  // An interface went away: the received total fell.
  EXPECT_EQ(load.read_network_from(sample(1000, 3000), t0 + 2500ms), std::make_pair(0.0, 1000.0));
  // A clock that went backwards counts as no time passed.
  EXPECT_EQ(load.read_network_from(sample(2000, 4000), t0), std::make_pair(0.0, 1000.0));
}

TEST_F(Load, NetworkSkipsLoopbackTunnelsAndAwdl) {
  using IC = os::InterfaceCounters;
  std::vector<IC> first = {{"lo0", 0, 0}, {"utun3", 0, 0}, {"awdl0", 0, 0}, {"LLW0", 0, 0}, {"Loopback", 0, 0}, {"myAWDL", 0, 0}};
  std::vector<IC> second = {{"lo0", 100, 100},   {"utun3", 100, 100}, {"awdl0", 100, 100},
                            {"LLW0", 400, 200},  {"Loopback", 9, 9},  {"myAWDL", 9, 9}};
  load.read_network_from(first, t0);
  // Only LLW0 reaches the totals, giving 400 and 200 bytes over one second.
  EXPECT_EQ(load.read_network_from(second, t0 + 1s), std::make_pair(400.0, 200.0));
}

TEST_F(Load, NetworkTotalsSaturate) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The first total is (max - 10) + 5 = max - 5, still below the limit.
  load.read_network_from({{"en0", max - 10, 0}, {"en1", 5, 0}}, t0);
  // (max - 10) + 50 saturates at max: only 5 more bytes are seen.
  EXPECT_EQ(load.read_network_from({{"en0", max - 10, 0}, {"en1", 50, 0}}, t0 + 1s), std::make_pair(5.0, 0.0));
}

// 1000 blocks of 4096 give 4096000 bytes; 250 available leave 750 × 4096 = 3072000 used, 75%. More
// available than total gives 0 used, and max blocks saturate both totals at max, 100%.
TEST_F(Load, StorageFromBlocks) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t blocks, bsize, bavail;
    StorageInfo want;
  } cases[] = {
      {1000, 4096, 250, {3072000, 4096000, 75.0, std::nullopt}},
      {0, 4096, 0, {0, 0, 0.0, std::nullopt}},
      {1000, 4096, 2000, {0, 4096000, 0.0, std::nullopt}},
      {max, 4096, 0, {max, max, 100.0, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(storage_from_blocks(c.blocks, c.bsize, c.bavail), c.want) << c.blocks;
  auto real = probe_storage();
  EXPECT_GT(real.totalBytes, 0u);
  EXPECT_LE(real.usedBytes, real.totalBytes);
}

TEST_F(Load, StorageIsProbedAtMostEvery15Seconds) {
  Instant now = t0;
  int probes = 0;
  // Each probe returns its call number as usedBytes, so the result shows which probe is being
  // served.
  auto probe = [&] { return StorageInfo{static_cast<uint64_t>(++probes), 10, 10.0, std::nullopt}; };
  auto clock = [&] { return now; };
  EXPECT_EQ(load.read_storage_with(clock, probe).usedBytes, 1u);
  now = t0 + 14900ms;
  // 14.9 s after the first probe the cached value is returned.
  EXPECT_EQ(load.read_storage_with(clock, probe).usedBytes, 1u);
  now = t0 + 15s;
  EXPECT_EQ(load.read_storage_with(clock, probe).usedBytes, 2u);
  now = t0 + 29s;
  // 29 s is only 14 s after the second probe, so it is still cached.
  EXPECT_EQ(load.read_storage_with(clock, probe).usedBytes, 2u);
  EXPECT_EQ(probes, 2);
}

TEST_F(Load, CpuLoadStartsAtZeroThenMeasures) {
  // The first reading has no earlier sample to compare with, so it is 0.
  EXPECT_EQ(load.read_cpu_load(), 0.0);
  // volatile keeps the busy loop from being removed, so time passes between the two readings.
  volatile double sink = 0;
  for (int i = 0; i < 3'000'000; ++i) sink = sink + i;
  double second = load.read_cpu_load();
  EXPECT_GE(second, 0.0);
  EXPECT_LE(second, 100.0);
}
