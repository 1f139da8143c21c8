/*
 * Completes one discovery of Apple devices: Bluetooth entries from system_profiler come first, USB
 * ones after, then finish_device_list lends batteries from wireless entries to USB entries whose
 * names match, marks earbuds on a cable as charging, and sorts by lower-cased name dropping
 * adjacent repeated ids. Names are matched after normalize_device_name, by containment or a shared
 * word of at least four bytes.
 */
#include "platform/macos/devices.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/macos/bluetooth_report.h"
#include "platform/macos/child_process.h"
#include "platform/macos/time_text.h"
#include "platform/macos/tool_report.h"
#include "platform/macos/unicode_text.h"
#include "platform/macos/usb_apple.h"

namespace orvanite::platform::macos {
namespace {

using models::AppleDevice;
using models::BatteryInfo;
using models::ConnectionKind;
using models::DeviceKind;

bool is_earbuds(DeviceKind k) { return k == DeviceKind::Airpods || k == DeviceKind::Headphones; }

bool is_wireless(ConnectionKind c) { return c == ConnectionKind::Bluetooth || c == ConnectionKind::Continuity; }

bool is_unicode_alnum(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto cat = u_charType(c);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// Gives a USB device a battery record that is not charging and not connected, so later steps can
// fill in single fields.
void ensure_cable_battery(AppleDevice& d) {
  if (!d.battery) {
    BatteryInfo b;
    b.isCharging = false;
    b.isConnected = false;
    b.externalConnected = false;
    d.battery = b;
  }
}

// Lends batteries read over Bluetooth to USB phones, tablets and watches.
void merge_phone_batteries(std::vector<AppleDevice>& devices) {
  struct Candidate {
    std::string name;
    DeviceKind kind;
    BatteryInfo battery;
  };
  std::vector<Candidate> candidates;
  for (const auto& d : devices) {
    if (is_wireless(d.connection) && is_phone_tablet_or_watch(d.kind) && d.battery) {
      candidates.push_back({normalize_device_name(d.name), d.kind, *d.battery});
    }
  }
  for (auto& d : devices) {
    // A USB device that already reports a battery keeps it; only the missing ones are filled.
    if (d.connection != ConnectionKind::Usb || !is_phone_tablet_or_watch(d.kind) || d.battery) continue;
    std::string n = normalize_device_name(d.name);
    const Candidate* match = nullptr;
    for (const auto& c : candidates) {
      // The first candidate of the same kind wins; two empty names also match through equality,
      // which overlap alone never gives.
      if (c.kind == d.kind && (device_names_overlap(n, c.name) || c.name == n)) {
        match = &c;
        break;
      }
    }
    // A generic name such as "iphone" or an empty one matches nothing by words, so it borrows only
    // when exactly one wireless device of its kind has a battery.
    if (!match && (n.empty() || n == "iphone" || n == "ipad" || n == "watch" || n == "apple watch")) {
      const Candidate* only = nullptr;
      int same_kind = 0;
      for (const auto& c : candidates) {
        if (c.kind == d.kind) {
          ++same_kind;
          only = &c;
        }
      }
      if (same_kind == 1) match = only;
    }
    if (match) d.battery = match->battery;
  }
}

// Lends the case level and the levels of charging buds to USB earbuds.
void merge_earbud_batteries(std::vector<AppleDevice>& devices) {
  struct Candidate {
    std::string name;
    BatteryInfo battery;
  };
  std::vector<Candidate> candidates;
  for (const auto& d : devices) {
    if (is_wireless(d.connection) && is_earbuds(d.kind) && d.battery) {
      candidates.push_back({normalize_device_name(d.name), *d.battery});
    }
  }
  for (auto& d : devices) {
    // Earbuds are filled even when they have a battery: only an unset case level is taken, and bud
    // levels only from buds reported charging.
    if (d.connection != ConnectionKind::Usb || !is_earbuds(d.kind)) continue;
    std::string n = normalize_device_name(d.name);
    for (const auto& c : candidates) {
      if (!device_names_overlap(n, c.name) && c.name != n) continue;
      ensure_cable_battery(d);
      BatteryInfo& b = *d.battery;
      if (!b.casePercent) b.casePercent = c.battery.casePercent;
      if (c.battery.leftIsCharging == true) {
        b.leftPercent = c.battery.leftPercent;
        b.leftIsCharging = true;
      }
      if (c.battery.rightIsCharging == true) {
        b.rightPercent = c.battery.rightPercent;
        b.rightIsCharging = true;
      }
      break;
    }
  }
}

void mark_cable_earbuds(std::vector<AppleDevice>& devices) {
  for (auto& d : devices) {
    if (d.connection != ConnectionKind::Usb || !is_earbuds(d.kind)) continue;
    ensure_cable_battery(d);
    d.battery->isCharging = true;
    d.battery->isConnected = true;
    d.battery->externalConnected = true;
    d.battery->caseIsCharging = true;
  }
}

void sort_and_drop_repeated_ids(std::vector<AppleDevice>& devices) {
  std::vector<std::pair<std::string, AppleDevice>> keyed;
  keyed.reserve(devices.size());
  for (auto& d : devices) keyed.emplace_back(unicode_lower(d.name), std::move(d));
  // Stable sort keeps Bluetooth before USB among equal lower-cased names, so a USB entry repeating
  // the id of a Bluetooth entry beside it is the one dropped; repeated ids apart after sorting
  // both stay.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  devices.clear();
  for (auto& [key, d] : keyed) {
    if (!devices.empty() && devices.back().id == d.id) continue;
    devices.push_back(std::move(d));
  }
}

}  // namespace

std::string normalize_device_name(std::string_view text) {
  std::string lowered = replace_nbsp(unicode_lower(text));
  std::string kept;
  const auto* s = reinterpret_cast<const uint8_t*>(lowered.data());
  int32_t len = static_cast<int32_t>(lowered.size());
  for (int32_t i = 0; i < len;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // Keeps spaces and Unicode letters and numbers, dropping ill-formed bytes, so "iPad (10th)"
    // gives "ipad 10th".
    if (c == 0x20 || (c >= 0 && is_unicode_alnum(c))) {
      kept.append(lowered, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
  }
  std::string out;
  for (auto w : split_words(kept)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool device_names_overlap(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  if (contains(a, b) || contains(b, a)) return true;
  auto words_b = split_words(b);
  for (auto wa : split_words(a)) {
    // Words under four bytes never match alone: "my tv" and "tv box" do not overlap, but "my
    // airpods pro" and "airpods max" share "airpods".
    if (wa.size() < 4) continue;
    if (std::find(words_b.begin(), words_b.end(), wa) != words_b.end()) return true;
  }
  return false;
}

void finish_device_list(std::vector<AppleDevice>& devices) {
  merge_phone_batteries(devices);
  merge_earbud_batteries(devices);
  mark_cable_earbuds(devices);
  sort_and_drop_repeated_ids(devices);
}

std::vector<AppleDevice> discover_apple_devices() {
  std::vector<AppleDevice> devices;
  auto run = run_child({"system_profiler", "SPBluetoothDataType", "-json"});
  if (run && run->exit_status == 0) {
    // Seen when the report has been read, once for the whole discovery.
    if (auto root = parse_report_json(run->stdout_bytes)) read_bt_devices(*root, now_rfc3339(), devices);
  }
  auto usb = usb_iphone_devices();
  devices.insert(devices.end(), std::make_move_iterator(usb.begin()), std::make_move_iterator(usb.end()));
  finish_device_list(devices);
  return devices;
}

}  // namespace orvanite::platform::macos
