// Feeds arbitrary bytes to the device readers as the tools' output would reach
// them: as a property list to the ioreg walker, as JSON to the system_profiler
// USB walker, the Bluetooth section reader and the devicectl reader, then runs
// the merges and the sort over whatever they found.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/macos/bluetooth_report.h"
#include "platform/macos/devices.h"
#include "platform/macos/usb_devicectl.h"
#include "platform/macos/usb_report.h"

using namespace orvanite::platform::macos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string ts = "2026-01-01T00:00:00+00:00";
  std::vector<orvanite::models::AppleDevice> usb;

  walk_ioreg_output(std::string_view(reinterpret_cast<const char*>(data), size), ts, usb);

  auto json = nlohmann::json::parse(data, data + size, nullptr, false);
  if (!json.is_discarded()) {
    walk_usb(json, ts, usb);
    std::vector<orvanite::models::AppleDevice> devices;
    read_bt_devices(json, ts, devices);
    if (auto records = core_devices_from_json(json)) merge_core_device_info(usb, *records);
    devices.insert(devices.end(), usb.begin(), usb.end());
    finish_device_list(devices);
  }
  return 0;
}
