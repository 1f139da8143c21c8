// Memory, network rates, root-volume storage and CPU load of the host, with
// their process-wide caches (NET_PREV, STORAGE_CACHE, CPU_SYS).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// (down, up) in bytes per second since the previous sample.
std::pair<double, double> read_network();
// The same from given interface counters at a given time.
std::pair<double, double> read_network_from(const std::vector<os::InterfaceCounters>& interfaces,
                                            Instant now);

models::StorageInfo read_storage();
// read_storage with its clock and probe given.
models::StorageInfo read_storage_with(const NowFn& now, const std::function<models::StorageInfo()>& probe);
models::StorageInfo probe_storage();
models::StorageInfo storage_from_blocks(uint64_t blocks, uint64_t block_size, uint64_t available_blocks);

// Percent of all processors busy since the previous call; 0.0 on the first.
double read_cpu_load();

// Empties NET_PREV, STORAGE_CACHE and CPU_SYS (tests start from a fresh process state).
void reset_load_caches();

}  // namespace orvanite::platform::macos
