#include "devtools/host_pass.h"

#include "platform/macos/battery.h"
#include "platform/macos/fans.h"
#include "platform/macos/gpu_load.h"
#include "platform/macos/host.h"
#include "platform/macos/load.h"
#include "platform/macos/temps.h"

namespace orvanite::devtools {

namespace mac = orvanite::platform::macos;

models::HostSnapshot collect_host_pass() {
  models::HostSnapshot h;
  const auto& id = mac::host_identity();
  h.hostname = id.hostname;
  h.model = id.model;
  h.modelId = id.modelId;
  h.battery = mac::read_mac_battery();
  h.fans = mac::read_fans();
  h.temperatures = mac::read_temperatures();
  h.cpuLoad = {mac::read_cpu_load()};
  if (auto gpu = mac::read_gpu_load()) h.gpuLoad = models::GpuLoadInfo{*gpu};
  h.memory = mac::read_memory();
  h.storage = mac::read_storage();
  auto [down, up] = mac::read_network();
  h.network = {down, up};
  return h;
}

}  // namespace orvanite::devtools
