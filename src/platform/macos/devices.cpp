#include "platform/macos/devices.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/macos/child_process.h"
#include "platform/macos/time_text.h"
#include "platform/macos/unicode_text.h"
#include "platform/macos/usb_apple.h"

namespace orvanite::platform::macos {
namespace {

using models::AppleDevice;
using models::BatteryInfo;
using models::ConnectionKind;
using models::DeviceKind;
using nlohmann::json;

constexpr std::string_view NBSP = "\xC2\xA0";

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (contains(text, w)) return true;
  }
  return false;
}

std::string replace_nbsp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t pos; (pos = text.find(NBSP, start)) != std::string_view::npos; start = pos + NBSP.size()) {
    out.append(text.substr(start, pos - start));
    out.push_back(' ');
  }
  out.append(text.substr(start));
  return out;
}

const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string text_or_empty(const json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool is_phone_tablet_or_watch(DeviceKind k) {
  return k == DeviceKind::Iphone || k == DeviceKind::Ipad || k == DeviceKind::Watch;
}

bool is_earbuds(DeviceKind k) { return k == DeviceKind::Airpods || k == DeviceKind::Headphones; }

bool is_wireless(ConnectionKind c) { return c == ConnectionKind::Bluetooth || c == ConnectionKind::Continuity; }

DeviceKind bt_kind(std::string_view kind_text) {
  struct Rule {
    std::initializer_list<std::string_view> words;
    DeviceKind kind;
  };
  static const Rule rules[] = {
      {{"iphone"}, DeviceKind::Iphone},
      {{"ipad"}, DeviceKind::Ipad},
      {{"watch"}, DeviceKind::Watch},
      {{"airpods"}, DeviceKind::Airpods},
      {{"powerbeats", "beats"}, DeviceKind::Headphones},
      {{"headset", "headphones"}, DeviceKind::Headphones},
      {{"mouse"}, DeviceKind::Mouse},
      {{"keyboard"}, DeviceKind::Keyboard},
      {{"trackpad"}, DeviceKind::Trackpad},
      {{"pencil"}, DeviceKind::Pencil},
  };
  for (const auto& r : rules) {
    if (contains_any(kind_text, r.words)) return r.kind;
  }
  return DeviceKind::Unknown;
}

const json* first_present(const json& object, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const json* m = member(object, n)) return m;
  }
  return nullptr;
}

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
    if (d.connection != ConnectionKind::Usb || !is_phone_tablet_or_watch(d.kind) || d.battery) continue;
    std::string n = normalize_device_name(d.name);
    const Candidate* match = nullptr;
    for (const auto& c : candidates) {
      if (c.kind == d.kind && (device_names_overlap(n, c.name) || c.name == n)) {
        match = &c;
        break;
      }
    }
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
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  devices.clear();
  for (auto& [key, d] : keyed) {
    if (!devices.empty() && devices.back().id == d.id) continue;
    devices.push_back(std::move(d));
  }
}

}  // namespace

std::optional<double> parse_percent(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return std::nullopt;

  const auto& text = value->get_ref<const std::string&>();
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher matcher(icu::UnicodeString(u"(\\d{1,3})"), 0, status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  matcher.reset(input);
  if (!matcher.find(status) || U_FAILURE(status)) return std::nullopt;
  std::string digits;
  matcher.group(1, status).toUTF8String(digits);
  if (U_FAILURE(status)) return std::nullopt;
  // Digits of other scripts match \d but are no number to the parser.
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<bool> parse_bt_bool(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_unsigned()) {
    uint64_t v = value->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return v != 0;
  }
  if (value->is_number_integer()) return value->get<int64_t>() != 0;
  if (!value->is_string()) return std::nullopt;
  std::string t = ascii_lower(trim_whitespace(value->get_ref<const std::string&>()));
  if (t == "1" || t == "yes" || t == "true" || t == "charging") return true;
  if (t == "0" || t == "no" || t == "false" || t == "not charging") return false;
  return std::nullopt;
}

std::optional<BatteryInfo> extract_bt_battery(const json& properties) {
  auto left = parse_percent(member(properties, "device_batteryLevelLeft"));
  auto right = parse_percent(member(properties, "device_batteryLevelRight"));
  auto case_level = parse_percent(member(properties, "device_batteryLevelCase"));
  auto main =
      parse_percent(first_present(properties, {"device_batteryLevelMain", "device_batteryLevel", "device_batteryPercent"}));
  if (!main) {
    if (left && right) {
      main = std::round((*left + *right) * 0.5);
    } else if (left) {
      main = left;
    } else if (right) {
      main = right;
    } else if (case_level) {
      main = case_level;
    } else {
      return std::nullopt;
    }
  }

  BatteryInfo b;
  b.chargePercent = main;
  b.leftPercent = left;
  b.rightPercent = right;
  b.casePercent = case_level;
  b.leftIsCharging = parse_bt_bool(first_present(properties, {"device_isChargingLeft", "device_leftIsCharging"}));
  b.rightIsCharging = parse_bt_bool(first_present(properties, {"device_isChargingRight", "device_rightIsCharging"}));
  b.caseIsCharging = parse_bt_bool(first_present(properties, {"device_isChargingCase", "device_caseIsCharging"}));
  auto device_charging = parse_bt_bool(member(properties, "device_isCharging"));
  b.isCharging = b.leftIsCharging == true || b.rightIsCharging == true || b.caseIsCharging == true ||
                 device_charging == true;
  b.isConnected = true;
  b.externalConnected = false;
  return b;
}

std::optional<AppleDevice> parse_bt_device(const std::string& name, const json& properties,
                                           const std::string& last_seen, bool not_connected) {
  const json* product = member(properties, "device_product");
  std::string minor = product ? text_or_empty(product) : text_or_empty(member(properties, "device_minorType"));
  std::string lowered = unicode_lower(name + " " + minor);
  DeviceKind kind = bt_kind(replace_nbsp(lowered));
  auto battery = extract_bt_battery(properties);

  if (not_connected) {
    if (!is_phone_tablet_or_watch(kind) || !battery) return std::nullopt;
  } else if (kind == DeviceKind::Unknown) {
    bool apple_word = contains_any(lowered, {"apple", "airpods", "iphone", "ipad", "magic ", "beats", "powerbeats"});
    const json* vendor_id = member(properties, "device_vendorID");
    std::string vendor =
        unicode_lower(vendor_id ? text_or_empty(vendor_id) : text_or_empty(member(properties, "device_vendor")));
    bool apple_vendor = contains_any(vendor, {"apple", "0x004c"});
    if (!apple_word && !apple_vendor) return std::nullopt;
  }

  AppleDevice d;
  const json* address = member(properties, "device_address");
  d.id = "bt:" + (address && address->is_string() ? address->get<std::string>() : name);
  d.name = name;
  d.kind = kind;
  if (!minor.empty()) d.model = minor;
  d.connection = not_connected ? ConnectionKind::Continuity : ConnectionKind::Bluetooth;
  d.battery = std::move(battery);
  d.lastSeen = last_seen;
  return d;
}

void collect_bt_section(const json* section, const std::string& last_seen, bool not_connected,
                        std::vector<AppleDevice>& out) {
  if (!section) return;
  auto add_members = [&](const json& object) {
    for (const auto& [name, properties] : object.items()) {
      if (auto d = parse_bt_device(name, properties, last_seen, not_connected)) out.push_back(std::move(*d));
    }
  };
  if (section->is_array()) {
    for (const auto& element : *section) {
      if (element.is_object()) add_members(element);
    }
  } else if (section->is_object()) {
    add_members(*section);
  }
}

void read_bt_devices(const json& root, const std::string& last_seen, std::vector<AppleDevice>& out) {
  const json* controllers = member(root, "SPBluetoothDataType");
  if (!controllers || !controllers->is_array()) return;
  for (const auto& element : *controllers) {
    collect_bt_section(member(element, "device_connected"), last_seen, false, out);
    collect_bt_section(member(element, "device_not_connected"), last_seen, true, out);
  }
}

std::string normalize_device_name(std::string_view text) {
  std::string lowered = replace_nbsp(unicode_lower(text));
  std::string kept;
  const auto* s = reinterpret_cast<const uint8_t*>(lowered.data());
  int32_t len = static_cast<int32_t>(lowered.size());
  for (int32_t i = 0; i < len;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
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
    // One bad byte in a device name must not cost every device.
    json root = json::parse(utf8_lossy(run->stdout_bytes), nullptr, false);
    if (!root.is_discarded()) read_bt_devices(root, now_rfc3339(), devices);
  }
  auto usb = usb_iphone_devices();
  devices.insert(devices.end(), std::make_move_iterator(usb.begin()), std::make_move_iterator(usb.end()));
  finish_device_list(devices);
  return devices;
}

}  // namespace orvanite::platform::macos
