// The collectors, the device cache, the watchers, the daemon and the title
// renderer as the shell reaches them. `run` manages one wired to the real
// ones before anything else starts; a test manages its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "framework/app_handle.h"
#include "helper_gate.h"
#include "models.h"
#include "platform/macos/helper_proto.h"
#include "platform/macos/watcher_thread.h"
#include "result.h"
#include "wake_channel.h"

namespace orvanite {

struct Backend {
  // Every request to the SMC helper daemon goes through here, so that an
  // exit can close the way.
  std::shared_ptr<HelperGate> helper_gate;

  // One request to the daemon; refused once the exit has begun.
  Result<platform::macos::Response> helper(const platform::macos::Request& request) const {
    return helper_gate->call(request);
  }

  // The readings that run no tool, with the cached devices: all the main
  // thread may collect itself.
  std::function<models::SystemSnapshot()> collect_snapshot_without_tools;
  std::function<models::SystemSnapshot()> collect_host_snapshot;
  std::function<models::HostSnapshot()> collect_host;
  std::function<void()> refresh_device_cache;
  std::function<std::vector<models::AppleDevice>()> devices_from_cache;
  std::function<void()> invalidate_device_cache;
  std::function<std::vector<models::FanInfo>()> read_fans;
  // Whether the next collections probe the GPU load or take its last result.
  std::function<void(bool)> want_gpu_load;

  // The USB hot-plug watcher signals the first sender, the power-source
  // watcher the second. They run until what this returns is destroyed.
  std::function<platform::macos::Watchers(WakeSender hotplug, WakeSender power)> spawn_watchers;

  std::function<void(framework::AppHandle&, const models::SystemSnapshot&, const models::AppSettings&)>
      refresh_tray_title;

  // The device poll thread's pauses and its clock.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The managed backend; a missing one is a programming error.
inline const Backend& backend(framework::AppHandle& app) { return app.state<Backend>(); }

}  // namespace orvanite
