/*
 * Gathers USB-attached Apple devices. ioreg's registry listing is read first, and system_profiler
 * only when that finds nothing; each list is sorted and de-duplicated by id. ideviceinfo, located
 * through a cached search, then fills battery, name and model into the first USB phone, tablet or
 * watch, or appends one. devicectl runs last, and only when such a device is listed.
 * IDEVICEINFO_LOCATION is the state kept between calls, guarded by its mutex.
 */
#include "platform/macos/usb_apple.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "platform/macos/child_process.h"
#include "platform/macos/time_text.h"
#include "platform/macos/tool_report.h"
#include "platform/macos/unicode_text.h"
#include "platform/macos/usb_devicectl.h"
#include "platform/macos/usb_report.h"
#include "utf8_text.h"

namespace orvanite::platform::macos {
namespace {

using models::AppleDevice;
using models::BatteryInfo;
using models::ConnectionKind;
using models::DeviceKind;

// The stable sort keeps devices with equal ids in the order they were appended, so unique keeps
// the first one found, e.g. the IOUSBHostDevice entry over the IOUSBDevice one.
void sort_and_drop_repeated_ids(std::vector<AppleDevice>& list) {
  std::stable_sort(list.begin(), list.end(), [](const AppleDevice& a, const AppleDevice& b) { return a.id < b.id; });
  list.erase(std::unique(list.begin(), list.end(), [](const AppleDevice& a, const AppleDevice& b) { return a.id == b.id; }),
             list.end());
}

// An answer needs a started child, exit status 0 and some output; anything less makes the caller
// try the other form or skip the class.
bool tool_answered(const std::optional<ChildOutput>& run) {
  return run && run->exit_status == 0 && !run->stdout_bytes.empty();
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// ---- ideviceinfo ----------------------------------------------------------

std::map<std::string, std::string> battery_domain(const std::string& tool) {
  auto run = run_child({tool, "-q", "com.apple.mobile.battery"});
  if (!run || run->exit_status != 0) return {};
  return parse_battery_domain(run->stdout_bytes);
}

std::optional<std::string> map_value(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

DeviceKind ideviceinfo_kind(const std::string& name, const std::optional<std::string>& product_type) {
  DeviceKind kind = classify_usb_device(name, std::nullopt);
  if (kind != DeviceKind::Unknown) return kind;
  // Reached only when the name says nothing. A product type shorter than four characters, exactly
  // four characters or with another prefix counts as a phone; "iPad…" gives Ipad and "Watch6,1"
  // gives Watch.
  if (!product_type || product_type->size() < 4) return DeviceKind::Iphone;
  if (product_type->starts_with("iPad")) return DeviceKind::Ipad;
  if (product_type->size() == 4) return DeviceKind::Iphone;
  if (product_type->starts_with("Watch")) return DeviceKind::Watch;
  return DeviceKind::Iphone;
}

}  // namespace

std::vector<AppleDevice> usb_from_ioreg(const std::string& last_seen) {
  std::vector<AppleDevice> list;
  for (const char* cls : {"IOUSBHostDevice", "IOUSBDevice"}) {
    auto run = run_child({"ioreg", "-c", cls, "-a", "-r", "-l", "-w0"});
    if (!tool_answered(run)) run = run_child({"ioreg", "-arn", cls, "-w0"});
    if (!tool_answered(run)) continue;
    walk_ioreg_output(run->stdout_bytes, last_seen, list);
  }
  sort_and_drop_repeated_ids(list);
  return list;
}

std::vector<AppleDevice> usb_from_system_profiler(const std::string& last_seen) {
  std::vector<AppleDevice> list;
  for (const char* type : {"SPUSBDataType", "SPUSBHostDataType"}) {
    auto run = run_child({"system_profiler", type, "-json"});
    if (!run || run->exit_status != 0) continue;
    walk_usb_output(run->stdout_bytes, last_seen, list);
  }
  sort_and_drop_repeated_ids(list);
  return list;
}

std::optional<std::string> find_ideviceinfo() {
  // The two fixed install locations are checked before running which, so the common case starts no
  // process.
  for (const char* fixed : {"/opt/homebrew/bin/ideviceinfo", "/usr/local/bin/ideviceinfo"}) {
    if (is_regular_file(fixed)) return fixed;
  }
  auto run = run_child({"/usr/bin/which", "ideviceinfo"},
                       {"PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"});
  if (!run || run->exit_status != 0) return std::nullopt;
  std::string path(text::trim_white_space(utf8_lossy(run->stdout_bytes)));
  if (path.empty() || !is_regular_file(path)) return std::nullopt;
  return path;
}

IdeviceinfoLocation IDEVICEINFO_LOCATION;

std::optional<std::string> IdeviceinfoLocation::get(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // The path, or its absence, is searched again when it was never searched, when a minute has
  // passed, or when `now` lies before the last search; otherwise the cached result is returned,
  // and the lock makes concurrent callers share one search.
  if (!searched_at_ || now - *searched_at_ >= RECHECK || now < *searched_at_) {
    path_ = search_();
    searched_at_ = now;
  }
  return path_;
}

std::optional<std::string> cmd_value(const std::string& tool, const std::string& key) {
  return answered_text(run_child({tool, "-k", key}));
}

void merge_ideviceinfo(std::vector<AppleDevice>& devices, const std::string& tool) {
  // The tool exits 0 for a key the device lacks and fails only when it
  // reaches no device, and then every other query would fail the same way.
  auto first = run_child({tool, "-k", "DeviceName"});
  if (!first || first->exit_status != 0) return;
  auto device_name = answered_text(first);
  auto product_type = cmd_value(tool, "ProductType");
  auto device_udid = cmd_value(tool, "UniqueDeviceID");
  auto domain = battery_domain(tool);
  bool answered = device_name || product_type || device_udid || !domain.empty();

  // Without a device name the record is called "iPhone", and without a UDID its id falls back to
  // that name.
  std::string name = device_name.value_or("iPhone");
  std::string udid = device_udid.value_or(name);

  // Charge comes from the battery domain first, then from single-key queries; the first key
  // present supplies the text that is parsed.
  auto charge_text = map_value(domain, "BatteryCurrentCapacity");
  if (!charge_text) charge_text = map_value(domain, "BatteryPercent");
  if (!charge_text) charge_text = cmd_value(tool, "BatteryCurrentCapacity");
  if (!charge_text) charge_text = cmd_value(tool, "BatteryPercent");
  auto charge = charge_text ? charge_from_text(*charge_text) : std::nullopt;

  auto charging_text = map_value(domain, "BatteryIsCharging");
  if (!charging_text) charging_text = cmd_value(tool, "BatteryIsCharging");
  std::string charging_word = charging_text ? ascii_lower(text::trim_white_space(*charging_text)) : "";
  bool charging = charging_word == "1" || charging_word == "yes" || charging_word == "true";
  answered = answered || charge_text || charging_text;
  // A tool that answered nothing (no phone reachable) tells us nothing: adding
  // a made-up "iPhone" or renaming a listed tablet would both be wrong.
  if (!answered) return;

  DeviceKind kind = ideviceinfo_kind(name, product_type);
  std::optional<BatteryInfo> battery;
  if (charge) battery = usb_battery_record(*charge, charging);

  // Only the first USB phone, tablet or watch is updated, then the function returns. Its battery
  // and model are kept if already set, and its name is replaced only when empty or generic.
  for (auto& d : devices) {
    if (d.connection != ConnectionKind::Usb || !is_phone_tablet_or_watch(d.kind)) continue;
    if (!d.battery) d.battery = battery;
    if (d.name.empty() || equals_ignore_ascii_case(d.name, "mac") || equals_ignore_ascii_case(d.name, "ipad") ||
        equals_ignore_ascii_case(d.name, "iphone")) {
      d.name = name;
    }
    if (!d.model) d.model = product_type;
    return;
  }
  // With no such device listed, the reached device is appended with the id "usb:" plus its UDID.
  devices.push_back(usb_device_record(udid, name, kind, product_type, battery, now_rfc3339()));
}

std::vector<AppleDevice> usb_iphone_devices() {
  std::vector<AppleDevice> list = usb_from_ioreg(now_rfc3339());
  // system_profiler is consulted only when ioreg found nothing; the two lists are never combined.
  if (list.empty()) list = usb_from_system_profiler(now_rfc3339());
  if (auto tool = IDEVICEINFO_LOCATION.get(IdeviceinfoLocation::Clock::now())) merge_ideviceinfo(list, *tool);
  bool has_phone = std::any_of(list.begin(), list.end(), [](const AppleDevice& d) {
    return d.connection == ConnectionKind::Usb && is_phone_tablet_or_watch(d.kind);
  });
  // devicectl writes a temporary file and runs through xcrun, so it is skipped when no phone,
  // tablet or watch could use its names.
  if (has_phone) {
    if (auto records = list_core_devices()) merge_core_device_info(list, *records);
  }
  return list;
}

}  // namespace orvanite::platform::macos
