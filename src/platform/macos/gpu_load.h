// GPU utilisation from the accelerators' performance statistics, with the
// process-wide cache (GPU_CACHE, 2 s) and failure count (GPU_FAILURES). At
// most one probe runs at a time, and no lock is held while it runs.
#pragma once

#include <plist/plist.h>

#include <functional>
#include <optional>

#include "platform/macos/load.h"

namespace orvanite::platform::macos {

// Probes at most every 2 s while the GPU load is wanted (the default); while it
// is not, the last probe's result, never probing.
std::optional<double> read_gpu_load();
// Whether anyone can see the GPU load: no `ioreg` runs for a reading nobody sees.
void set_gpu_load_wanted(bool wanted);
// The last probe's result whatever its age, never probing.
std::optional<double> cached_gpu_load();
// read_gpu_load with its clock and probe given.
std::optional<double> read_gpu_load_with(const NowFn& now, const std::function<std::optional<double>()>& probe);
// One run of `ioreg -r -c IOAccelerator -a -l -w0`, clamped to 0..100.
std::optional<double> probe_gpu_load();
// The first finite "Device Utilization %" of a "PerformanceStatistics"
// dictionary, depth first in document order.
std::optional<double> find_device_utilization(plist_t value);

// Empties GPU_CACHE and GPU_FAILURES.
void reset_gpu_cache();

}  // namespace orvanite::platform::macos
