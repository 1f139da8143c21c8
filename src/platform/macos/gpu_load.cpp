/*
 * Reads GPU utilisation by running ioreg and searching its property list depth first for a "Device
 * Utilization %" inside "PerformanceStatistics". GpuLoadReader caches each probe's result with its
 * start time under cache_mutex_, marks a probe running with probing_ so concurrent callers take
 * the cached value, and counts consecutive failures under failures_mutex_, always taken inside
 * cache_mutex_ so the two locks have one order.
 */
#include "platform/macos/gpu_load.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/macos/property_list.h"
#include "platform/macos/child_process.h"

namespace orvanite::platform::macos {
namespace {

std::optional<double> parse_decimal(std::string_view s) {
  // from_chars rejects a leading '+', so one is dropped unless a '-' follows, keeping "+-1"
  // invalid; "+12.5" gives 12.5, while "12%" fails because all of it must parse.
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
      // Passes through int64, so an integer of 2^63 or more reads as negative and ends at 0 after
      // the clamp in probe_gpu_load.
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
      // A dictionary's own statistics come before its children, and a non-finite value there lets
      // the search go on into them.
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
  PlistPtr root = parse_property_list(run->stdout_bytes);
  if (!root) return std::nullopt;
  auto v = find_device_utilization(root.get());
  if (!v) return std::nullopt;
  return std::clamp(*v, 0.0, 100.0);
}

std::optional<double> GpuLoadReader::read_gpu_load_with(const NowFn& now_fn,
                                                        const std::function<std::optional<double>()>& probe) {
  Instant now;
  {
    std::lock_guard cache_lock(cache_mutex_);
    now = now_fn();
    // A result younger than 2 s, measured from the start of the probe that made it, is returned
    // without probing, a failed one as well.
    if (cache_ && now - cache_->at < std::chrono::duration<double>(2.0)) return cache_->result;
    {
      std::lock_guard failures_lock(failures_mutex_);
      // Three failed probes in a row: the GPU reading is given up for good.
      if (failures_ > 2) return std::nullopt;
    }
    // One probe at a time, and no lock held while `ioreg` runs: a caller that
    // finds a probe running takes the last result instead of waiting for it.
    if (probing_) return cache_ ? cache_->result : std::nullopt;
    probing_ = true;
  }
  std::optional<double> result = probe();
  // The timestamp taken before the probe is stored, so the next probe may start 2 s after this one
  // started.
  std::lock_guard cache_lock(cache_mutex_);
  probing_ = false;
  {
    std::lock_guard failures_lock(failures_mutex_);
    if (result) {
      failures_ = 0;
    } else if (failures_ < UINT32_MAX) {
      // The count saturates at its maximum instead of wrapping back to zero.
      ++failures_;
    }
  }
  cache_ = GpuCache{result, now};
  return result;
}

std::optional<double> GpuLoadReader::cached_gpu_load() {
  std::lock_guard cache_lock(cache_mutex_);
  return cache_ ? cache_->result : std::nullopt;
}

void GpuLoadReader::set_gpu_load_wanted(bool wanted) { wanted_.store(wanted, std::memory_order_relaxed); }

std::optional<double> GpuLoadReader::read_gpu_load() {
  // An unwanted reading returns the cache whatever its age and touches neither the failure count
  // nor probing_.
  if (!wanted_.load(std::memory_order_relaxed)) return cached_gpu_load();
  return read_gpu_load_with([] { return std::chrono::steady_clock::now(); }, probe_gpu_load);
}

}  // namespace orvanite::platform::macos
