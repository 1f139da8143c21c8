// GPU utilisation from the accelerators' performance statistics. A
// GpuLoadReader keeps the last result (GPU_CACHE, 2 s) and the count of failed
// probes (GPU_FAILURES). At most one probe runs at a time, and no lock is held
// while it runs.
#pragma once

#include <plist/plist.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/macos/load.h"

namespace orvanite::platform::macos {

// One run of `ioreg -r -c IOAccelerator -a -l -w0`, clamped to 0..100.
std::optional<double> probe_gpu_load();
// The first finite "Device Utilization %" of a "PerformanceStatistics"
// dictionary, depth first in document order.
std::optional<double> find_device_utilization(plist_t value);

// One for every thread that polls the same host, as LoadReader.
class GpuLoadReader {
 public:
  // Probes at most every 2 s while the GPU load is wanted (the default); while
  // it is not, the last probe's result, never probing.
  std::optional<double> read_gpu_load();
  // Whether anyone can see the GPU load: no `ioreg` runs for a reading nobody sees.
  void set_gpu_load_wanted(bool wanted);
  // The last probe's result whatever its age, never probing.
  std::optional<double> cached_gpu_load();
  // read_gpu_load with its clock and probe given.
  std::optional<double> read_gpu_load_with(const NowFn& now, const std::function<std::optional<double>()>& probe);

 private:
  struct GpuCache {
    std::optional<double> result;
    Instant at;
  };
  std::mutex cache_mutex_;
  std::optional<GpuCache> cache_;
  // Set while a probe runs; guarded by cache_mutex_, which the probe itself
  // does not hold.
  bool probing_ = false;
  // Taken only while cache_mutex_ is held.
  std::mutex failures_mutex_;
  uint32_t failures_ = 0;
  std::atomic<bool> wanted_{true};
};

}  // namespace orvanite::platform::macos
