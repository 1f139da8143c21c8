/*
 * Assembles the snapshots the collector reports: host readings from the identity, battery, SMC
 * sensors, load readers and GPU, plus the Apple device list held in DEVICE_CACHE. Because
 * discovery is slow, collect_snapshot reuses a list less than one second old and otherwise
 * discovers and stores, while the host-only and tool-free snapshots only read the stored list.
 * refresh_device_cache replaces the list unless tool runs were stopped, and
 * invalidate_device_cache ages the entry so the next collect_snapshot discovers again. Every
 * DeviceCache method takes the cache's mutex.
 */
#include "platform/macos/macos.h"

#include <utility>

#include "platform/macos/battery.h"
#include "platform/macos/child_process.h"
#include "platform/macos/devices.h"
#include "platform/macos/fans.h"
#include "platform/macos/gpu_load.h"
#include "platform/macos/host.h"
#include "platform/macos/load.h"
#include "platform/macos/temps.h"
#include "platform/macos/time_text.h"

namespace orvanite::platform::macos {

DeviceCache DEVICE_CACHE;

std::optional<std::vector<models::AppleDevice>> DeviceCache::fresh(
    CacheClock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (!entry_) return std::nullopt;
  // Younger than one second: its age in whole seconds is 0.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - entry_->at).count() != 0) {
    return std::nullopt;
  }
  return entry_->devices;
}

std::vector<models::AppleDevice> DeviceCache::list() const {
  std::lock_guard lock(mutex_);
  return entry_ ? entry_->devices : std::vector<models::AppleDevice>{};
}

void DeviceCache::store(CacheClock::time_point at, std::vector<models::AppleDevice> devices) {
  std::lock_guard lock(mutex_);
  entry_ = Entry{at, std::move(devices)};
}

void DeviceCache::invalidate(CacheClock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!entry_) return;
  constexpr auto AGE = std::chrono::seconds(2);
  // Backdating by 2 s makes fresh reject the entry while list still returns it; near the clock's
  // minimum the time is left unchanged to avoid underflow.
  entry_->at = now >= CacheClock::time_point::min() + AGE ? now - AGE : now;
}

std::vector<models::AppleDevice> cached_or_discovered(DeviceCache& cache, const CacheNowFn& now,
                                                      const DiscoverFn& discover) {
  // Two callers that both find the cache stale may each discover; the later store wins.
  if (auto devices = cache.fresh(now())) return std::move(*devices);
  // Discovery may take seconds: the cache is not held meanwhile.
  std::vector<models::AppleDevice> devices = discover();
  // The list is stamped after discovery, so its age counts from when it was obtained.
  cache.store(now(), devices);
  return devices;
}

void refresh_cache(DeviceCache& cache, const CacheNowFn& now, const DiscoverFn& discover) {
  std::vector<models::AppleDevice> devices = discover();
  // A discovery whose tools were stopped saw nothing: the last list stays.
  if (tool_runs_stopped()) return;
  cache.store(now(), std::move(devices));
}

namespace {

models::HostSnapshot host_readings(const HostIdentity& id, LoadReader& load,
                                   const std::function<std::optional<double>()>& gpu_load) {
  models::HostSnapshot h;
  h.hostname = id.hostname;
  h.model = id.model;
  h.modelId = id.modelId;
  h.battery = read_mac_battery();
  {
    SmcSession smc;  // one connection for the poll's keys
    h.fans = read_fans(smc);
    h.temperatures = read_temperatures(smc);
  }
  h.cpuLoad = models::CpuLoadInfo{load.read_cpu_load()};
  if (auto gpu = gpu_load()) h.gpuLoad = models::GpuLoadInfo{*gpu};
  h.memory = read_memory();
  h.storage = load.read_storage();
  auto [down, up] = load.read_network();
  h.network = models::NetworkInfo{down, up};
  return h;
}

}  // namespace

models::HostSnapshot Collector::collect_host() {
  // Reads the live GPU load and may run the identity tools on its first call.
  return host_readings(host_identity(), load_, [this] { return gpu_.read_gpu_load(); });
}

models::SystemSnapshot Collector::collect_snapshot_without_tools() {
  // Until the first poll has named the Mac, the texts of a Mac whose tools
  // gave nothing.
  static const HostIdentity UNNAMED{"Mac", "Unknown", "Unknown"};
  const HostIdentity* id = host_identity_if_ready();
  models::SystemSnapshot s;
  // host_identity is never called here, so the identity tools are not started from this path, and
  // the GPU load comes from its cached value.
  s.host = host_readings(id ? *id : UNNAMED, load_, [this] { return gpu_.cached_gpu_load(); });
  s.devices = devices_from_cache();
  s.polledAt = now_rfc3339();
  return s;
}

models::SystemSnapshot Collector::collect_snapshot() {
  models::SystemSnapshot s;
  s.host = collect_host();
  s.devices = cached_or_discovered(DEVICE_CACHE, CacheClock::now, discover_apple_devices);
  s.polledAt = now_rfc3339();
  return s;
}

models::SystemSnapshot Collector::collect_host_snapshot() {
  models::SystemSnapshot s;
  s.host = collect_host();
  // Only the stored list is used, which is empty when nothing has been stored yet.
  s.devices = devices_from_cache();
  s.polledAt = now_rfc3339();
  return s;
}

std::vector<models::AppleDevice> devices_from_cache() { return DEVICE_CACHE.list(); }

void refresh_device_cache() { refresh_cache(DEVICE_CACHE, CacheClock::now, discover_apple_devices); }

void invalidate_device_cache() { DEVICE_CACHE.invalidate(CacheClock::now()); }

}  // namespace orvanite::platform::macos
