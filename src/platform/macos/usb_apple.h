// Apple phones, tablets, watches, earbuds and headphones attached by USB cable:
// runs ioreg or, failing that, system_profiler (their reports are read by
// usb_report.h), then enriches the list with ideviceinfo and devicectl.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models.h"

namespace orvanite::platform::macos {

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

// The devices in the registry as ioreg prints it (both classes) / in
// system_profiler's two USB reports; each list sorted by id without repeats.
std::vector<models::AppleDevice> usb_from_ioreg(const std::string& last_seen);
std::vector<models::AppleDevice> usb_from_system_profiler(const std::string& last_seen);

}  // namespace orvanite::platform::macos
