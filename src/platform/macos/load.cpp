#include "platform/macos/load.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

namespace orvanite::platform::macos {
namespace {

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

double percent_of(uint64_t used, uint64_t total) {
  if (total == 0) return 0.0;
  return std::min(static_cast<double>(used) * 100.0 / static_cast<double>(total), 100.0);
}

struct NetPrev {
  uint64_t rx = 0;
  uint64_t tx = 0;
  Instant at;
  double down = 0.0;
  double up = 0.0;
};
std::mutex NET_PREV_MUTEX;
std::optional<NetPrev> NET_PREV;

struct StorageCache {
  models::StorageInfo info;
  Instant probed_at;
};
std::mutex STORAGE_CACHE_MUTEX;
std::optional<StorageCache> STORAGE_CACHE;

// The CPU sampler: the tick counters of the previous refresh.
struct CpuSampler {
  os::CpuTicks last;
};
std::mutex CPU_SYS_MUTEX;
std::optional<CpuSampler> CPU_SYS;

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
  uint64_t internal = vm.internal_page_count > vm.purgeable_count
                          ? uint64_t{vm.internal_page_count} - vm.purgeable_count
                          : 0;
  uint64_t pages = internal + vm.wire_count + vm.compressor_page_count;
  uint64_t used = std::min(sat_mul(pages, page_size), total);
  return {used, total, percent_of(used, total)};
}

models::MemoryInfo read_memory() {
  uint64_t total = 0;
  if (os::sysctlbyname_u64("hw.memsize", &total) != 0 || total == 0) return {};
  uint64_t page = os::vm_page_size();
  if (page == 0) return {};
  os::VmStatistics64 vm;
  uint32_t count = os::HOST_VM_INFO64_COUNT;
  if (os::host_statistics64(os::mach_host_self(), os::HOST_VM_INFO64, &vm, &count) != os::KERN_SUCCESS)
    return {};
  return memory_from_counts(total, page, vm);
}

std::pair<double, double> read_network_from(const std::vector<os::InterfaceCounters>& interfaces,
                                            Instant now) {
  uint64_t rx = 0, tx = 0;
  for (const auto& i : interfaces) {
    if (skipped_interface(i.name)) continue;
    rx = sat_add(rx, i.rx_bytes);
    tx = sat_add(tx, i.tx_bytes);
  }
  std::lock_guard lock(NET_PREV_MUTEX);
  if (!NET_PREV) {
    NET_PREV = NetPrev{rx, tx, now, 0.0, 0.0};
    return {0.0, 0.0};
  }
  double elapsed = std::max(std::chrono::duration<double>(now - NET_PREV->at).count(), 0.0);
  if (elapsed < 0.25) return {NET_PREV->down, NET_PREV->up};
  double down = rx >= NET_PREV->rx ? static_cast<double>(rx - NET_PREV->rx) / elapsed : 0.0;
  double up = tx >= NET_PREV->tx ? static_cast<double>(tx - NET_PREV->tx) / elapsed : 0.0;
  NET_PREV = NetPrev{rx, tx, now, down, up};
  return {down, up};
}

std::pair<double, double> read_network() {
  auto interfaces = os::network_interfaces();
  return read_network_from(interfaces, std::chrono::steady_clock::now());
}

models::StorageInfo storage_from_blocks(uint64_t blocks, uint64_t block_size, uint64_t available_blocks) {
  uint64_t total = sat_mul(blocks, block_size);
  uint64_t available = sat_mul(available_blocks, block_size);
  uint64_t used = total > available ? total - available : 0;
  return {used, total, percent_of(used, total), std::nullopt};
}

models::StorageInfo probe_storage() {
  os::VolumeBlocks root;
  if (os::statfs_blocks("/", &root) != 0) return {};
  return storage_from_blocks(root.blocks, root.block_size, root.available_blocks);
}

models::StorageInfo read_storage_with(const NowFn& now_fn, const std::function<models::StorageInfo()>& probe) {
  std::lock_guard lock(STORAGE_CACHE_MUTEX);
  Instant now = now_fn();
  if (STORAGE_CACHE && now - STORAGE_CACHE->probed_at < std::chrono::duration<double>(15.0)) {
    return STORAGE_CACHE->info;
  }
  models::StorageInfo info = probe();
  STORAGE_CACHE = StorageCache{info, now};
  return info;
}

models::StorageInfo read_storage() {
  return read_storage_with([] { return std::chrono::steady_clock::now(); }, probe_storage);
}

double read_cpu_load() {
  std::lock_guard lock(CPU_SYS_MUTEX);
  auto ticks = os::cpu_ticks();
  if (!CPU_SYS) {
    CPU_SYS = CpuSampler{ticks.value_or(os::CpuTicks{})};
    return 0.0;
  }
  if (!ticks) return 0.0;
  os::CpuTicks prev = CPU_SYS->last;
  CPU_SYS->last = *ticks;
  uint64_t total = ticks->total > prev.total ? ticks->total - prev.total : 0;
  uint64_t busy = ticks->busy > prev.busy ? ticks->busy - prev.busy : 0;
  if (total == 0) return 0.0;
  float percent = std::min(static_cast<float>(busy) * 100.0f / static_cast<float>(total), 100.0f);
  return static_cast<double>(percent);
}

void reset_load_caches() {
  {
    std::lock_guard lock(NET_PREV_MUTEX);
    NET_PREV.reset();
  }
  {
    std::lock_guard lock(STORAGE_CACHE_MUTEX);
    STORAGE_CACHE.reset();
  }
  std::lock_guard lock(CPU_SYS_MUTEX);
  CPU_SYS.reset();
}

}  // namespace orvanite::platform::macos
