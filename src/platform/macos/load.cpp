/*
 * Turns raw host counters into memory, storage, network-rate and CPU-load readings. The pure
 * helpers (memory_from_counts, storage_from_blocks, read_network_from with a given time) hold the
 * arithmetic, while the OS-facing readers only gather counts and pass them in. Byte products and
 * sums saturate at the uint64 maximum instead of wrapping, and every percentage is capped at 100.
 * Each LoadReader reader locks its own mutex around the state left by the previous call, so
 * concurrent pollers always compute deltas against one consistent sample.
 */
#include "platform/macos/load.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

namespace orvanite::platform::macos {
namespace {

// On overflow the result sticks at the uint64 maximum, so a huge block count gives a capped total
// rather than a small wrapped one.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// A zero total gives 0 instead of dividing by zero; used 3 of total 4 gives 75.0, and used above
// total still gives 100.0.
double percent_of(uint64_t used, uint64_t total) {
  if (total == 0) return 0.0;
  return std::min(static_cast<double>(used) * 100.0 / static_cast<double>(total), 100.0);
}

// Compared in lower case: names starting with "lo" (such as "lo0") and names containing "utun" or
// "awdl" anywhere are left out of the totals.
bool skipped_interface(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.rfind("lo", 0) == 0 || lower.find("utun") != std::string::npos ||
         lower.find("awdl") != std::string::npos;
}

}  // namespace

models::MemoryInfo memory_from_counts(uint64_t total, uint64_t page_size, const os::VmStatistics64& vm) {
  if (total == 0 || page_size == 0) return {};
  // Purgeable pages are taken off the internal pages, clamped at 0 when purgeable is larger.
  // Example: internal 1000, purgeable 200, wired 300, compressor 100 gives 1200 pages; at 16384
  // bytes a page that is 19660800 bytes, capped at the total.
  uint64_t internal = vm.internal_page_count > vm.purgeable_count
                          ? uint64_t{vm.internal_page_count} - vm.purgeable_count
                          : 0;
  uint64_t pages = internal + vm.wire_count + vm.compressor_page_count;
  uint64_t used = std::min(sat_mul(pages, page_size), total);
  return {used, total, percent_of(used, total)};
}

models::MemoryInfo read_memory() {
  uint64_t total = 0;
  // A failed sysctl or a zero total gives the empty record.
  if (os::sysctlbyname_u64("hw.memsize", &total) != 0 || total == 0) return {};
  uint64_t page = os::vm_page_size();
  if (page == 0) return {};
  os::VmStatistics64 vm;
  // The count is passed in and out: it tells host_statistics64 how large the buffer is.
  uint32_t count = os::HOST_VM_INFO64_COUNT;
  if (os::host_statistics64(os::mach_host_self(), os::HOST_VM_INFO64, &vm, &count) != os::KERN_SUCCESS)
    return {};
  return memory_from_counts(total, page, vm);
}

std::pair<double, double> LoadReader::read_network_from(const std::vector<os::InterfaceCounters>& interfaces,
                                                        Instant now) {
  uint64_t rx = 0, tx = 0;
  for (const auto& i : interfaces) {
    if (skipped_interface(i.name)) continue;
    rx = sat_add(rx, i.rx_bytes);
    tx = sat_add(tx, i.tx_bytes);
  }
  std::lock_guard lock(net_prev_mutex_);
  // The first sample only sets the baseline and reports zero rates.
  if (!net_prev_) {
    net_prev_ = NetPrev{rx, tx, now, 0.0, 0.0};
    return {0.0, 0.0};
  }
  double elapsed = std::max(std::chrono::duration<double>(now - net_prev_->at).count(), 0.0);
  // Samples less than 0.25 s apart repeat the last rates and keep the older baseline, so the next
  // rate is measured over a longer span.
  if (elapsed < 0.25) return {net_prev_->down, net_prev_->up};
  // A counter that went down gives 0 for that direction, and the lower value becomes the new
  // baseline. Example: rx from 1000000 to 1500000 over 2 s gives 250000 bytes per second.
  double down = rx >= net_prev_->rx ? static_cast<double>(rx - net_prev_->rx) / elapsed : 0.0;
  double up = tx >= net_prev_->tx ? static_cast<double>(tx - net_prev_->tx) / elapsed : 0.0;
  net_prev_ = NetPrev{rx, tx, now, down, up};
  return {down, up};
}

std::pair<double, double> LoadReader::read_network() {
  auto interfaces = os::network_interfaces();
  return read_network_from(interfaces, std::chrono::steady_clock::now());
}

models::StorageInfo storage_from_blocks(uint64_t blocks, uint64_t block_size, uint64_t available_blocks) {
  uint64_t total = sat_mul(blocks, block_size);
  uint64_t available = sat_mul(available_blocks, block_size);
  // Used is 0 whenever the available bytes reach or exceed the total.
  uint64_t used = total > available ? total - available : 0;
  return {used, total, percent_of(used, total), std::nullopt};
}

models::StorageInfo probe_storage() {
  os::VolumeBlocks root;
  if (os::statfs_blocks("/", &root) != 0) return {};
  return storage_from_blocks(root.blocks, root.block_size, root.available_blocks);
}

models::StorageInfo LoadReader::read_storage_with(const NowFn& now_fn,
                                                  const std::function<models::StorageInfo()>& probe) {
  std::lock_guard lock(storage_cache_mutex_);
  Instant now = now_fn();
  // A reading younger than 15 s is reused, including an empty one from a failed probe. The probe
  // runs with the lock held, so concurrent callers wait for it instead of probing twice.
  if (storage_cache_ && now - storage_cache_->probed_at < std::chrono::duration<double>(15.0)) {
    return storage_cache_->info;
  }
  models::StorageInfo info = probe();
  storage_cache_ = StorageCache{info, now};
  return info;
}

models::StorageInfo LoadReader::read_storage() {
  return read_storage_with([] { return std::chrono::steady_clock::now(); }, probe_storage);
}

double LoadReader::read_cpu_load() {
  std::lock_guard lock(cpu_sys_mutex_);
  auto ticks = os::cpu_ticks();
  if (!cpu_sys_) {
    // When the first tick read fails, zero ticks become the baseline.
    cpu_sys_ = CpuSampler{ticks.value_or(os::CpuTicks{})};
    return 0.0;
  }
  // A failed read reports 0 and keeps the previous baseline.
  if (!ticks) return 0.0;
  os::CpuTicks prev = cpu_sys_->last;
  cpu_sys_->last = *ticks;
  // Counters that went backwards give a zero delta instead of wrapping.
  uint64_t total = ticks->total > prev.total ? ticks->total - prev.total : 0;
  uint64_t busy = ticks->busy > prev.busy ? ticks->busy - prev.busy : 0;
  if (total == 0) return 0.0;
  // Computed in float and capped at 100: 300 busy ticks out of 1200 gives 25.0.
  float percent = std::min(static_cast<float>(busy) * 100.0f / static_cast<float>(total), 100.0f);
  return static_cast<double>(percent);
}

}  // namespace orvanite::platform::macos
