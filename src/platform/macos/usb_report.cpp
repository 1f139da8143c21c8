/*
 * Reads the USB reports of ioreg (a property list) and system_profiler (JSON) into AppleDevice
 * records. Each walker visits every array and dictionary depth-first in document order and offers
 * each dictionary to a per-entry reader. That reader appends a record only for a named entry of a
 * known kind that looks like an Apple one. The record and battery builders and the key-value
 * parser also serve the ideviceinfo path.
 */
#include "platform/macos/usb_report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/macos/child_process.h"
#include "platform/macos/property_list.h"
#include "platform/macos/tool_report.h"
#include "platform/macos/unicode_text.h"
#include "utf8_text.h"

namespace orvanite::platform::macos {
namespace {

using models::AppleDevice;
using models::BatteryInfo;
using models::ConnectionKind;
using models::DeviceKind;
using nlohmann::json;

// The whole text must be digits of the base; empty text, overflow past 64 bits or trailing
// characters give none.
std::optional<uint64_t> parse_whole(std::string_view s, int base) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_hex_or_decimal(std::string_view s) {
  // Hex is tried first, so a text of decimal digits is read as hex ("1234" gives 0x1234). Decimal
  // is reached only when that fails, which for a digit string means it overflows 64 bits as hex.
  if (auto v = parse_whole(s, 16)) return v;
  return parse_whole(s, 10);
}

// The number formed by the ASCII digits of a text, every other character dropped.
std::optional<uint64_t> digits_number(std::string_view s) {
  // E.g. "87 %" gives 87, while a text without digits gives none.
  std::string digits;
  for (char c : s) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return parse_whole(digits, 10);
}

// At least four lower-case hex digits: 0x12a8 gives "0x12a8", and 5 gives "0x0005".
std::string hex_model(uint64_t product_id) { return fmt::format("0x{:04x}", product_id); }

// ---- property-list access -------------------------------------------------

std::optional<std::string> plist_non_empty_text(plist_t dict, const char* key) {
  auto t = plist_string(plist_dict_get_item(dict, key));
  if (!t || t->empty()) return std::nullopt;
  return t;
}

std::optional<uint64_t> plist_integer(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  uint64_t v = 0;
  plist_get_uint_val(node, &v);
  return v;
}

bool ioreg_is_apple(plist_t dict) {
  plist_t vendor = plist_dict_get_item(dict, "idVendor");
  // A numeric vendor id must equal one of two values. Otherwise the vendor text, or failing that a
  // vendor name, is searched for the listed words after Unicode lower-casing.
  if (auto v = plist_integer(vendor); v && (*v == 1452 || *v == 10507)) return true;
  if (auto t = plist_string(vendor); t && contains_any(unicode_lower(*t), {"apple", "05ac", "beats", "290b"})) return true;
  auto vendor_name = plist_non_empty_text(dict, "USB Vendor Name");
  if (!vendor_name) vendor_name = plist_non_empty_text(dict, "kUSBVendorString");
  return vendor_name && contains_any(unicode_lower(*vendor_name), {"apple", "beats"});
}

std::optional<double> ioreg_charge(plist_t dict) {
  for (const char* key : {"BatteryPercent", "BatteryCurrentCapacity", "CurrentCapacity", "StateOfCharge",
                          "AppleRawBatteryPercent"}) {
    plist_t node = plist_dict_get_item(dict, key);
    // Each key in turn: an integer, or a text whose digits form a number, up to 100 is the charge;
    // a larger value makes the next key be tried.
    if (auto v = plist_integer(node); v && *v <= 100) return static_cast<double>(*v);
    if (auto t = plist_string(node)) {
      if (auto v = digits_number(*t); v && *v <= 100) return static_cast<double>(*v);
    }
  }
  auto current = ioreg_u64(dict, "AppleRawCurrentCapacity");
  auto max = ioreg_u64(dict, "AppleRawMaxCapacity");
  if (!current || !max || *max == 0) return std::nullopt;
  // With a capacity scale above 100 the ratio is rounded to a percent, e.g. 3000 of 4000 gives 75,
  // capped at 100. A smaller scale is taken as percent already, so the current value is capped at
  // 100 and used.
  if (*max > 100) {
    double pct = std::round(static_cast<double>(*current) / static_cast<double>(*max) * 100.0);
    return std::min(pct, 100.0);
  }
  return static_cast<double>(std::min<uint64_t>(*current, 100));
}

bool ioreg_charging(plist_t dict) {
  for (const char* key : {"BatteryIsCharging", "IsCharging", "ExternalConnected", "AppleRawIsCharging"}) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node) continue;
    // A boolean or integer decides at once. A text decides only when it is one of the known words,
    // otherwise the next key is tried. Other node types are passed over.
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return b != 0;
      }
      case PLIST_UINT:
        return *plist_integer(node) != 0;
      case PLIST_STRING: {
        std::string t = ascii_lower(text::trim_white_space(*plist_string(node)));
        if (t == "1" || t == "yes" || t == "true" || t == "charging") return true;
        if (t == "0" || t == "no" || t == "false" || t == "not charging") return false;
        break;
      }
      default:
        break;
    }
  }
  return false;
}

void ioreg_device(plist_t dict, const std::string& last_seen, std::vector<AppleDevice>& out) {
  auto name = plist_non_empty_text(dict, "USB Product Name");
  if (!name) name = plist_non_empty_text(dict, "kUSBProductString");
  // An entry without a product name gives no record; its nested dictionaries are still walked by
  // the caller.
  if (!name) return;
  auto product_id = ioreg_u64(dict, "idProduct");
  DeviceKind kind = classify_usb_device(*name, product_id);
  if (kind == DeviceKind::Unknown || !ioreg_is_apple(dict)) return;

  auto serial = plist_non_empty_text(dict, "USB Serial Number");
  if (!serial) serial = plist_non_empty_text(dict, "kUSBSerialNumberString");
  // Without a serial the name serves, so the id becomes "usb:" plus the name.
  if (!serial) serial = name;

  std::optional<BatteryInfo> battery;
  if (auto charge = ioreg_charge(dict)) battery = usb_battery_record(*charge, ioreg_charging(dict));
  out.push_back(usb_device_record(std::string(*serial), std::string(*name), kind,
                           product_id ? std::optional(hex_model(*product_id)) : std::nullopt, std::move(battery),
                           last_seen));
}

// ---- system_profiler JSON access ------------------------------------------

std::optional<double> report_charge(const json& object) {
  for (const char* key : {"battery_percent", "BatteryPercent", "battery_level", "BatteryCurrentCapacity",
                          "CurrentCapacity"}) {
    const json* m = member(object, key);
    // Keys are tried in order; a number outside 0 to 100 or a text without a usable percentage
    // moves on to the next key.
    if (!m) continue;
    if (m->is_number()) {
      double v = m->get<double>();
      if (v >= 0.0 && v <= 100.0) return v;
    } else if (m->is_string()) {
      if (auto v = digits_number(m->get_ref<const std::string&>()); v && *v <= 100) return static_cast<double>(*v);
    }
  }
  return std::nullopt;
}

bool report_charging(const json& object) {
  // Only the first present key is consulted; an unrecognised text or type counts as not charging
  // instead of trying the next key.
  const json* m = first_present(object, {"BatteryIsCharging", "IsCharging", "is_charging"});
  if (!m) return false;
  if (m->is_string()) {
    std::string t = ascii_lower(text::trim_white_space(m->get_ref<const std::string&>()));
    return t == "1" || t == "yes" || t == "true" || t == "charging";
  }
  if (m->is_boolean()) return m->get<bool>();
  if (m->is_number_unsigned()) return m->get<uint64_t>() != 0;
  if (m->is_number_integer()) return m->get<int64_t>() != 0;
  return false;
}

void report_device(const json& object, const std::string& last_seen, std::vector<AppleDevice>& out) {
  const json* name_member = member(object, "_name");
  std::string name = name_member && name_member->is_string() ? name_member->get<std::string>() : "";

  const json* vendor_member = first_present(object, {"vendor_id", "manufacturer", "USBDeviceKeyVendorID",
                                                     "USBDeviceKeyVendorName"});
  std::string vendor =
      vendor_member && vendor_member->is_string() ? unicode_lower(vendor_member->get_ref<const std::string&>()) : "";

  const json* serial_member = first_present(object, {"serial_num", "USBDeviceKeySerialNumber"});
  std::string serial = serial_member && serial_member->is_string() ? serial_member->get<std::string>() : name;

  const json* pid_member = first_present(object, {"product_id", "USBDeviceKeyProductID"});
  std::optional<uint64_t> product_id;
  // Only text product ids are parsed: after trimming and dropping repeated 0x or 0X prefixes,
  // "0x12a8" gives 0x12a8. Numeric members leave the id unset.
  if (pid_member && pid_member->is_string()) {
    std::string t(text::trim_white_space(pid_member->get_ref<const std::string&>()));
    std::string_view rest = t;
    while (rest.starts_with("0x")) rest.remove_prefix(2);
    while (rest.starts_with("0X")) rest.remove_prefix(2);
    product_id = parse_hex_or_decimal(rest);
  }

  DeviceKind kind = classify_usb_device(name, product_id);
  // A vendor text with the listed words suffices. Without one, AirPods or headphones still pass
  // when their name carries a brand word.
  bool apple = contains_any(vendor, {"apple", "05ac", "beats", "290b"}) ||
               ((kind == DeviceKind::Airpods || kind == DeviceKind::Headphones) &&
                contains_any(unicode_lower(name), {"beats", "airpods", "powerbeats"}));
  if (!apple || name.empty() || kind == DeviceKind::Unknown) return;

  std::optional<std::string> model;
  if (product_id) {
    model = hex_model(*product_id);
  } else if (pid_member && pid_member->is_string()) {
    model = pid_member->get<std::string>();
  }
  std::optional<BatteryInfo> battery;
  if (auto charge = report_charge(object)) battery = usb_battery_record(*charge, report_charging(object));
  out.push_back(
      usb_device_record(std::move(serial), std::move(name), kind, std::move(model), std::move(battery), last_seen));
}

}  // namespace

// isConnected is set and externalConnected cleared for every USB battery; only charge and charging
// vary.
BatteryInfo usb_battery_record(double charge, bool charging) {
  BatteryInfo b;
  b.chargePercent = charge;
  b.isCharging = charging;
  b.isConnected = true;
  b.externalConnected = false;
  return b;
}

AppleDevice usb_device_record(std::string serial, std::string name, DeviceKind kind, std::optional<std::string> model,
                       std::optional<BatteryInfo> battery, const std::string& last_seen) {
  AppleDevice d;
  // merge_core_device_info strips the "usb:" prefix again to match devicectl serials.
  d.id = "usb:" + serial;
  d.name = std::move(name);
  d.kind = kind;
  d.model = std::move(model);
  d.connection = ConnectionKind::Usb;
  d.battery = std::move(battery);
  d.lastSeen = last_seen;
  return d;
}

DeviceKind classify_usb_device(std::string_view name, std::optional<uint64_t> product_id) {
  std::string n = unicode_lower(name);
  // Name words are checked in this order and the first match wins: "iphone" before "ipad" before
  // "watch", then AirPods and headphone words.
  if (contains(n, "iphone")) return DeviceKind::Iphone;
  if (contains(n, "ipad")) return DeviceKind::Ipad;
  if (contains(n, "watch")) return DeviceKind::Watch;
  if (contains(n, "airpods")) return DeviceKind::Airpods;
  if (contains_any(n, {"beats", "headphones", "headset"})) return DeviceKind::Headphones;
  // Used only when the name says nothing. Ids from 0x1290 to 0x12FF classify as phones, except
  // 0x12A4 and 0x12AB to 0x12AF, which classify as tablets; e.g. 0x12A8 gives Iphone.
  if (product_id && *product_id >= 0x1290 && *product_id <= 0x12FF) {
    bool tablet = *product_id == 0x12A4 || (*product_id >= 0x12AB && *product_id <= 0x12AF);
    return tablet ? DeviceKind::Ipad : DeviceKind::Iphone;
  }
  return DeviceKind::Unknown;
}

std::optional<uint64_t> ioreg_u64(plist_t dictionary, const char* key) {
  plist_t node = plist_dict_get_item(dictionary, key);
  // Integer nodes are used as they are; text nodes are trimmed, stripped of leading 0x prefixes
  // and parsed hex-first.
  if (auto v = plist_integer(node)) return v;
  auto t = plist_string(node);
  if (!t) return std::nullopt;
  std::string trimmed(text::trim_white_space(*t));
  std::string_view rest = trimmed;
  while (rest.starts_with("0x")) rest.remove_prefix(2);
  return parse_hex_or_decimal(rest);
}

void walk_ioreg_usb(plist_t value, const std::string& last_seen, std::vector<AppleDevice>& out) {
  // An explicit stack keeps deeply nested output from exhausting the thread's stack.
  std::vector<plist_t> stack{value};
  std::vector<plist_t> children;
  while (!stack.empty()) {
    plist_t node = stack.back();
    stack.pop_back();
    if (!node) continue;
    children.clear();
    plist_type type = plist_get_node_type(node);
    if (type == PLIST_ARRAY) {
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) children.push_back(plist_array_get_item(node, i));
    } else if (type == PLIST_DICT) {
      // Every dictionary is offered as a device before its members are walked, so devices nested
      // inside other entries are found too.
      ioreg_device(node, last_seen, out);
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t child = nullptr;
        plist_dict_next_item(node, it, &key, &child);
        // The iterator hands out a copy of the key, which is not needed and is freed at once; a
        // null child marks the end.
        std::free(key);
        if (!child) break;
        children.push_back(child);
      }
      std::free(it);
    }
    // Children are pushed in reverse so they pop in document order, giving the same depth-first
    // order as recursion.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

void walk_ioreg_output(std::string_view bytes, const std::string& last_seen, std::vector<AppleDevice>& out) {
  PlistPtr root = parse_property_list(bytes);
  if (root) walk_ioreg_usb(root.get(), last_seen, out);
}

void walk_usb(const json& value, const std::string& last_seen, std::vector<AppleDevice>& out) {
  std::vector<const json*> stack{&value};
  std::vector<const json*> children;
  while (!stack.empty()) {
    const json* node = stack.back();
    stack.pop_back();
    children.clear();
    if (node->is_array()) {
      // The same explicit-stack depth-first walk as for ioreg, over JSON arrays and objects; every
      // object is offered as a device.
      for (const auto& e : *node) children.push_back(&e);
    } else if (node->is_object()) {
      report_device(*node, last_seen, out);
      for (const auto& [k, v] : node->items()) children.push_back(&v);
    }
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

void walk_usb_output(std::string_view bytes, const std::string& last_seen, std::vector<AppleDevice>& out) {
  if (auto root = parse_report_json(bytes)) walk_usb(*root, last_seen, out);
}

std::map<std::string, std::string> parse_battery_domain(std::string_view output) {
  std::map<std::string, std::string> pairs;
  std::string text = utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line needs no newline, and a trailing carriage return is dropped so CR LF line ends
    // parse too.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string trimmed(text::trim_white_space(line));
    if (trimmed.empty()) continue;
    size_t split = trimmed.find(':');
    // The first colon splits key from value, and an equals sign is used only when there is no
    // colon; e.g. "BatteryCurrentCapacity: 87" gives that key and "87".
    if (split == std::string::npos) split = trimmed.find('=');
    if (split == std::string::npos) continue;
    std::string key(text::trim_white_space(std::string_view(trimmed).substr(0, split)));
    std::string value(text::trim_white_space(std::string_view(trimmed).substr(split + 1)));
    if (key.empty() || value.empty()) continue;
    size_t first = value.find_first_not_of('"');
    // Surrounding double quotes are stripped, and a value made only of quotes becomes empty. A
    // repeated key keeps its last value.
    value = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of('"') - first + 1);
    pairs[key] = value;
  }
  return pairs;
}

std::optional<double> charge_from_text(std::string_view text) {
  std::string kept;
  for (char c : text) {
    // Only digits and dots are kept, so "87%" gives 87 and "87.5 %" gives 87.5. A text such as
    // "1.2.3" leaves trailing characters after parsing and gives none.
    if (c == '.' || (c >= '0' && c <= '9')) kept += c;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(kept.data(), kept.data() + kept.size(), v, std::chars_format::fixed);
  if (kept.empty() || ec != std::errc() || end != kept.data() + kept.size()) return std::nullopt;
  // Values above 100 are rejected rather than capped.
  if (v < 0.0 || v > 100.0) return std::nullopt;
  return v;
}

}  // namespace orvanite::platform::macos
