/*
 * Turns the parsed Bluetooth report into device records. read_bt_devices walks each controller's
 * connected and not-connected sections. collect_bt_section accepts an object, or an array of
 * objects, keyed by device name. parse_bt_device classifies each entry, keeps a connected one when
 * its kind is known or its name or vendor looks like Apple's, and attaches a battery from
 * extract_bt_battery. Not-connected entries are kept only as Continuity devices that pass
 * is_phone_tablet_or_watch and report a battery.
 */
#include "platform/macos/bluetooth_report.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <unicode/regex.h>

#include "platform/macos/child_process.h"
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

// The first rule with a matching word wins, so order matters: a text holding both "iphone" and
// "watch" gives Iphone.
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

}  // namespace

std::optional<double> parse_percent(const json* value) {
  if (!value) return std::nullopt;
  // Numbers pass through unchecked, so 150 or -5 stay as they are; only text is limited to three
  // digits.
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return std::nullopt;

  const auto& text = value->get_ref<const std::string&>();
  UErrorCode status = U_ZERO_ERROR;
  // Finds the first run of one to three digits anywhere in the text, so "85 %" gives 85 and "1234"
  // gives 123.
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
    // Unsigned values beyond the signed range give none rather than true.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return v != 0;
  }
  if (value->is_number_integer()) return value->get<int64_t>() != 0;
  if (!value->is_string()) return std::nullopt;
  std::string t = ascii_lower(text::trim_white_space(value->get_ref<const std::string&>()));
  // "charging" and "not charging" are accepted besides the usual yes and no words; any other text
  // gives none.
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
      // Two buds give their rounded mean, e.g. 85 and 90 give round(87.5) = 88; the case level
      // stands in only when neither bud reports.
      main = std::round((*left + *right) * 0.5);
    } else if (left) {
      main = left;
    } else if (right) {
      main = right;
    } else if (case_level) {
      main = case_level;
    } else {
      // No level at all means no battery record, which drops a not-connected device below.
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
  // A single true flag marks the whole device as charging.
  b.isCharging = b.leftIsCharging == true || b.rightIsCharging == true || b.caseIsCharging == true ||
                 device_charging == true;
  b.isConnected = true;
  b.externalConnected = false;
  return b;
}

std::optional<AppleDevice> parse_bt_device(const std::string& name, const json& properties,
                                           const std::string& last_seen, bool not_connected) {
  const json* product = member(properties, "device_product");
  // device_product wins whenever it is present, even when its text is empty.
  std::string minor = product ? text_or_empty(product) : text_or_empty(member(properties, "device_minorType"));
  std::string lowered = unicode_lower(name + " " + minor);
  DeviceKind kind = bt_kind(replace_nbsp(lowered));
  auto battery = extract_bt_battery(properties);

  if (not_connected) {
    if (!is_phone_tablet_or_watch(kind) || !battery) return std::nullopt;
  } else if (kind == DeviceKind::Unknown) {
    // An unknown connected device is kept only with an Apple-like word in its lowered name and
    // product, or an Apple vendor text or the ID 0x004c.
    bool apple_word = contains_any(lowered, {"apple", "airpods", "iphone", "ipad", "magic ", "beats", "powerbeats"});
    const json* vendor_id = member(properties, "device_vendorID");
    std::string vendor =
        unicode_lower(vendor_id ? text_or_empty(vendor_id) : text_or_empty(member(properties, "device_vendor")));
    bool apple_vendor = contains_any(vendor, {"apple", "0x004c"});
    if (!apple_word && !apple_vendor) return std::nullopt;
  }

  AppleDevice d;
  const json* address = member(properties, "device_address");
  // The id prefers the address string; without one the name is used, so same-named devices without
  // addresses share an id.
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
  // A section is an array of objects or one object; anything else, and non-object array elements,
  // add nothing.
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
  // Devices are appended in controller order, connected ones before not-connected ones for each
  // controller.
  if (!controllers || !controllers->is_array()) return;
  for (const auto& element : *controllers) {
    collect_bt_section(member(element, "device_connected"), last_seen, false, out);
    collect_bt_section(member(element, "device_not_connected"), last_seen, true, out);
  }
}

}  // namespace orvanite::platform::macos
