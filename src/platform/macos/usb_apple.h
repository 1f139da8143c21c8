// Apple phones, tablets, watches, earbuds and headphones attached by USB cable,
// read from the I/O Registry (ioreg) or, failing that, system_profiler, then
// enriched by ideviceinfo and devicectl.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include "models.h"

namespace orvanite::platform::macos {

// Kind of a USB device from its name and, failing that, its product id.
models::DeviceKind classify_usb_device(std::string_view name, std::optional<uint64_t> product_id);

// The `ideviceinfo` program, when one is installed.
std::optional<std::string> find_ideviceinfo();

// Where `ideviceinfo` lives, searched again at most once a minute: a discovery
// runs no `which`, and installing or removing the tool is seen within a minute.
class IdeviceinfoLocation {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto RECHECK = std::chrono::minutes(1);

  explicit IdeviceinfoLocation(std::function<std::optional<std::string>()> search = find_ideviceinfo)
      : search_(std::move(search)) {}
  std::optional<std::string> get(Clock::time_point now);

 private:
  std::function<std::optional<std::string>()> search_;
  std::mutex mutex_;
  std::optional<Clock::time_point> searched_at_;
  std::optional<std::string> path_;
};

extern IdeviceinfoLocation IDEVICEINFO_LOCATION;

// `<tool> -k <key>`: its trimmed output when it exits 0 and prints something.
std::optional<std::string> cmd_value(const std::string& tool, const std::string& key);

// Folds what `tool` reports about the phone it reaches into the first USB
// phone, tablet or watch of `devices`, or appends it. When the first query
// reaches no device (the tool fails), none of the others is made.
void merge_ideviceinfo(std::vector<models::AppleDevice>& devices, const std::string& tool);

// Every USB-attached Apple device, enriched, sorted by id without repeats.
std::vector<models::AppleDevice> usb_iphone_devices();

std::vector<models::AppleDevice> usb_from_ioreg(const std::string& last_seen);
std::vector<models::AppleDevice> usb_from_system_profiler(const std::string& last_seen);

// Walk one ioreg property-list tree / one system_profiler USB report and
// append every Apple device found to `out`.
void walk_ioreg_usb(plist_t value, const std::string& last_seen, std::vector<models::AppleDevice>& out);
void walk_usb(const nlohmann::json& value, const std::string& last_seen, std::vector<models::AppleDevice>& out);

// Parses ioreg's property-list output and walks it; output that is no
// property list adds nothing.
void walk_ioreg_output(std::string_view bytes, const std::string& last_seen, std::vector<models::AppleDevice>& out);

// An unsigned number from an integer or a (hexadecimal or decimal) text member.
std::optional<uint64_t> ioreg_u64(plist_t dictionary, const char* key);

}  // namespace orvanite::platform::macos
