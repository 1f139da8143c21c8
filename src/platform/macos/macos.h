// One poll's records: the host readings in their fixed order, the Apple
// devices from the process-wide device cache, and the time of the poll.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "models.h"
#include "platform/macos/gpu_load.h"
#include "platform/macos/load.h"

namespace orvanite::platform::macos {

using CacheClock = std::chrono::steady_clock;

// DEVICE_CACHE: the time of the last discovery and its device list. Empty
// until the first store, never emptied after it; readers get copies.
class DeviceCache {
 public:
  // The list when it was stored less than a whole second before `now`.
  std::optional<std::vector<models::AppleDevice>> fresh(CacheClock::time_point now) const;
  // The list whatever its age; empty before the first store.
  std::vector<models::AppleDevice> list() const;
  void store(CacheClock::time_point at, std::vector<models::AppleDevice> devices);
  // Ages the entry to two seconds before `now`; the list stays.
  void invalidate(CacheClock::time_point now);

 private:
  struct Entry {
    CacheClock::time_point at;
    std::vector<models::AppleDevice> devices;
  };
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
};

extern DeviceCache DEVICE_CACHE;

using DiscoverFn = std::function<std::vector<models::AppleDevice>()>;
using CacheNowFn = std::function<CacheClock::time_point()>;

// The collection of the host's readings with what its readers keep between
// polls (the load and GPU caches). The app holds one, shared by every thread
// that collects; a test or a tool makes its own.
class Collector {
 public:
  // The host readers in order: identity, battery, fans, temperatures, CPU,
  // GPU, memory, storage, network.
  models::HostSnapshot collect_host();

  // Host readings and devices, discovering when the cached list is a second
  // old or older (or missing).
  models::SystemSnapshot collect_snapshot();
  // Host readings and the cached devices, never discovering.
  models::SystemSnapshot collect_host_snapshot();
  // The readings that run no tool: the identity once computed (placeholder
  // texts before), the last GPU result, the cached devices. For the main
  // thread, which must never wait for a tool.
  models::SystemSnapshot collect_snapshot_without_tools();

  LoadReader& load() { return load_; }
  GpuLoadReader& gpu() { return gpu_; }

 private:
  LoadReader load_;
  GpuLoadReader gpu_;
};

std::vector<models::AppleDevice> devices_from_cache();
void refresh_device_cache();
void invalidate_device_cache();

// The device side of collect_snapshot and refresh_device_cache on a given
// cache, clock and discovery (the functions above use DEVICE_CACHE, the
// monotonic clock and discover_apple_devices). A refresh during which the
// thread's tool runs were stopped leaves the cache as it was.
std::vector<models::AppleDevice> cached_or_discovered(DeviceCache& cache, const CacheNowFn& now,
                                                      const DiscoverFn& discover);
void refresh_cache(DeviceCache& cache, const CacheNowFn& now, const DiscoverFn& discover);

}  // namespace orvanite::platform::macos
