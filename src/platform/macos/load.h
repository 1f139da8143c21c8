// Memory, network rates, root-volume storage and CPU load of the host. The
// readers that depend on their previous call keep what they need in a
// LoadReader: the previous network sample (NET_PREV), the storage reading
// (STORAGE_CACHE) and the CPU sampler (CPU_SYS).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "models.h"
#include "platform/host_stats.h"

namespace orvanite::platform::macos {

using Instant = std::chrono::steady_clock::time_point;
using NowFn = std::function<Instant()>;

models::MemoryInfo read_memory();
// The memory record from the total, the page size and the VM counters.
models::MemoryInfo memory_from_counts(uint64_t total_bytes, uint64_t page_size,
                                      const os::VmStatistics64& vm);

models::StorageInfo probe_storage();
models::StorageInfo storage_from_blocks(uint64_t blocks, uint64_t block_size, uint64_t available_blocks);

// One for every thread that polls the same host: the app's poll threads share
// one, so each reading is taken against the one before it, whichever thread
// took that. Each cache has its own lock.
class LoadReader {
 public:
  // (down, up) in bytes per second since the previous sample.
  std::pair<double, double> read_network();
  // The same from given interface counters at a given time.
  std::pair<double, double> read_network_from(const std::vector<os::InterfaceCounters>& interfaces, Instant now);

  // The root volume, probed at most every 15 s.
  models::StorageInfo read_storage();
  // read_storage with its clock and probe given.
  models::StorageInfo read_storage_with(const NowFn& now, const std::function<models::StorageInfo()>& probe);

  // Percent of all processors busy since the previous call; 0.0 on the first.
  double read_cpu_load();

 private:
  struct NetPrev {
    uint64_t rx = 0;
    uint64_t tx = 0;
    Instant at;
    double down = 0.0;
    double up = 0.0;
  };
  struct StorageCache {
    models::StorageInfo info;
    Instant probed_at;
  };
  // The CPU sampler: the tick counters of the previous refresh.
  struct CpuSampler {
    os::CpuTicks last;
  };

  std::mutex net_prev_mutex_;
  std::optional<NetPrev> net_prev_;
  std::mutex storage_cache_mutex_;
  std::optional<StorageCache> storage_cache_;
  std::mutex cpu_sys_mutex_;
  std::optional<CpuSampler> cpu_sys_;
};

}  // namespace orvanite::platform::macos
