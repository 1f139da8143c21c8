#include "platform/macos/gpu_load.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/macos/battery_iokit.h"
#include "platform/macos/child_process.h"

namespace orvanite::platform::macos {
namespace {

struct GpuCache {
  std::optional<double> result;
  Instant at;
};
std::mutex GPU_CACHE_MUTEX;
std::optional<GpuCache> GPU_CACHE;
// Set while a probe runs; guarded by GPU_CACHE_MUTEX, which the probe itself
// does not hold.
bool GPU_PROBING = false;
// Taken only while GPU_CACHE is held.
std::mutex GPU_FAILURES_MUTEX;
uint32_t GPU_FAILURES = 0;
std::atomic<bool> GPU_WANTED{true};

std::optional<double> parse_decimal(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> utilization_value(plist_t v) {
  switch (plist_get_node_type(v)) {
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(v, &d);
      return d;
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(v, &u);
      return static_cast<double>(static_cast<int64_t>(u));
    }
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(v, &s);
      if (!s) return std::nullopt;
      auto d = parse_decimal(s);
      std::free(s);
      return d;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<double> find_device_utilization(plist_t value) {
  if (!value) return std::nullopt;
  switch (plist_get_node_type(value)) {
    case PLIST_ARRAY: {
      uint32_t n = plist_array_get_size(value);
      for (uint32_t i = 0; i < n; ++i) {
        if (auto found = find_device_utilization(plist_array_get_item(value, i))) return found;
      }
      return std::nullopt;
    }
    case PLIST_DICT: {
      plist_t stats = plist_dict_get_item(value, "PerformanceStatistics");
      if (stats && plist_get_node_type(stats) == PLIST_DICT) {
        if (plist_t u = plist_dict_get_item(stats, "Device Utilization %")) {
          auto v = utilization_value(u);
          if (v && std::isfinite(*v)) return v;
        }
      }
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(value, &it);
      std::optional<double> found;
      for (;;) {
        char* key = nullptr;
        plist_t child = nullptr;
        plist_dict_next_item(value, it, &key, &child);
        std::free(key);
        if (!child) break;
        if ((found = find_device_utilization(child))) break;
      }
      std::free(it);
      return found;
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> probe_gpu_load() {
  auto run = run_child({"ioreg", "-r", "-c", "IOAccelerator", "-a", "-l", "-w0"});
  if (!run || run->exit_status != 0 || run->stdout_bytes.empty()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(run->stdout_bytes.data(), static_cast<uint32_t>(run->stdout_bytes.size()), &root);
  PlistPtr owned(root);
  if (!owned) return std::nullopt;
  auto v = find_device_utilization(root);
  if (!v) return std::nullopt;
  return std::clamp(*v, 0.0, 100.0);
}

std::optional<double> read_gpu_load_with(const NowFn& now_fn, const std::function<std::optional<double>()>& probe) {
  Instant now;
  {
    std::lock_guard cache_lock(GPU_CACHE_MUTEX);
    now = now_fn();
    if (GPU_CACHE && now - GPU_CACHE->at < std::chrono::duration<double>(2.0)) return GPU_CACHE->result;
    {
      std::lock_guard failures_lock(GPU_FAILURES_MUTEX);
      // Three failed probes in a row: the GPU reading is given up for good.
      if (GPU_FAILURES > 2) return std::nullopt;
    }
    // One probe at a time, and no lock held while `ioreg` runs: a caller that
    // finds a probe running takes the last result instead of waiting for it.
    if (GPU_PROBING) return GPU_CACHE ? GPU_CACHE->result : std::nullopt;
    GPU_PROBING = true;
  }
  std::optional<double> result = probe();
  std::lock_guard cache_lock(GPU_CACHE_MUTEX);
  GPU_PROBING = false;
  {
    std::lock_guard failures_lock(GPU_FAILURES_MUTEX);
    if (result) {
      GPU_FAILURES = 0;
    } else if (GPU_FAILURES < UINT32_MAX) {
      ++GPU_FAILURES;
    }
  }
  GPU_CACHE = GpuCache{result, now};
  return result;
}

std::optional<double> cached_gpu_load() {
  std::lock_guard cache_lock(GPU_CACHE_MUTEX);
  return GPU_CACHE ? GPU_CACHE->result : std::nullopt;
}

void set_gpu_load_wanted(bool wanted) { GPU_WANTED.store(wanted, std::memory_order_relaxed); }

std::optional<double> read_gpu_load() {
  if (!GPU_WANTED.load(std::memory_order_relaxed)) return cached_gpu_load();
  return read_gpu_load_with([] { return std::chrono::steady_clock::now(); }, probe_gpu_load);
}

void reset_gpu_cache() {
  std::lock_guard cache_lock(GPU_CACHE_MUTEX);
  GPU_CACHE.reset();
  GPU_PROBING = false;
  std::lock_guard failures_lock(GPU_FAILURES_MUTEX);
  GPU_FAILURES = 0;
}

}  // namespace orvanite::platform::macos
