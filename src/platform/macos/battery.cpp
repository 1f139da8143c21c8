/*
 * Turns the smart battery's property dictionary into a battery record and caches that record
 * against the raw bytes. read_mac_battery fetches the bytes and returns the cached record when
 * they match last time. Otherwise it parses them and calls battery_from_dict. That function reads
 * keys through typed helpers that give none on a missing key or a wrong node type, picks each
 * value from ranked fallbacks, and hands the chosen adapter dictionary to fill_adapter for its
 * name, watts, voltage and current.
 */
#include "platform/macos/battery.h"

#include <cmath>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

#include "platform/macos/battery_iokit.h"
#include "platform/macos/property_list.h"
#include "utf8_text.h"

namespace orvanite::platform::macos {
namespace {

// Returns null when dict is null or not a dictionary, so lookups chain through missing
// sub-dictionaries such as BatteryData without extra checks.
plist_t get(plist_t dict, std::string_view key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dict, std::string(key).c_str());
}

// Null unless the key holds a dictionary; callers pass the result straight to get, which accepts
// null.
plist_t sub_dict(plist_t dict, std::string_view key) {
  plist_t v = get(dict, key);
  return (v && plist_get_node_type(v) == PLIST_DICT) ? v : nullptr;
}

// Integers as signed 64-bit (unsigned values above the range keep their bit
// pattern); reals truncated toward zero and saturated.
std::optional<int64_t> number(plist_t dict, std::string_view key) {
  plist_t v = get(dict, key);
  if (!v) return std::nullopt;
  if (plist_get_node_type(v) == PLIST_UINT) {
    uint64_t u = 0;
    plist_get_uint_val(v, &u);
    return static_cast<int64_t>(u);
  }
  if (plist_get_node_type(v) == PLIST_REAL) {
    double d = 0;
    plist_get_real_val(v, &d);
    // NaN maps to 0, and the two bounds below catch infinities and huge values before the cast,
    // which could not represent them.
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(d));
  }
  return std::nullopt;
}

std::optional<double> watt_value(plist_t dict, std::string_view key) {
  plist_t v = get(dict, key);
  if (!v) return std::nullopt;
  if (plist_get_node_type(v) == PLIST_UINT) {
    uint64_t u = 0;
    plist_get_uint_val(v, &u);
    // Some macOS versions store these two as the bit pattern of a 32-bit float
    // in an integer (1062165617 is 0.81 W). No adapter draws 2^23 W or more, so
    // a 32-bit integer that large is read as such a float.
    if (u >= (uint64_t{1} << 23) && u <= std::numeric_limits<uint32_t>::max()) {
      float f = std::bit_cast<float>(static_cast<uint32_t>(u));
      if (std::isfinite(f)) return static_cast<double>(f);
    }
    // Plain watts: values under 2^23, values wider than 32 bits, or bits that make a non-finite
    // float, e.g. 60 stays 60.0.
    return static_cast<double>(static_cast<int64_t>(u));
  }
  if (plist_get_node_type(v) == PLIST_REAL) {
    double d = 0;
    plist_get_real_val(v, &d);
    return d;
  }
  return std::nullopt;
}

// Gives the first engaged optional in argument order, or none; every argument is evaluated before
// the call, e.g. first_of(none, 5, 7) gives 5.
template <class... Opts>
std::optional<int64_t> first_of(Opts... opts) {
  std::optional<int64_t> out;
  ((out = out ? out : opts), ...);
  return out;
}

// Keeps the low 32 bits, so larger values wrap rather than saturate.
std::optional<uint32_t> low_u32(std::optional<int64_t> v) {
  return v ? std::optional(static_cast<uint32_t>(*v)) : std::nullopt;
}

// Reads the low 32 bits as signed, so 4294967295 becomes -1.
std::optional<int32_t> low_i32(std::optional<int64_t> v) {
  return v ? std::optional(static_cast<int32_t>(static_cast<uint32_t>(*v))) : std::nullopt;
}

// Values of 100 or less give none, so a capacity on a percentage scale is never taken as mAh; 4500
// gives 4500.
std::optional<uint32_t> above_100(std::optional<int64_t> v) {
  return (v && *v > 100) ? low_u32(v) : std::nullopt;
}

// Accepts 1 to 5999 minutes only, so 0 and 65535 give none.
std::optional<uint32_t> minutes(std::optional<int64_t> v) {
  return (v && *v >= 1 && *v <= 5999) ? low_u32(v) : std::nullopt;
}

// The adapter dictionary: "AdapterDetails" when it has entries, else the
// "AppleRawAdapterDetails" element that "BestAdapterIndex" points at.
plist_t choose_adapter(plist_t d) {
  plist_t details = sub_dict(d, "AdapterDetails");
  if (details && plist_dict_get_size(details) > 0) return details;
  plist_t raw = get(d, "AppleRawAdapterDetails");
  if (!raw || plist_get_node_type(raw) != PLIST_ARRAY) return nullptr;
  uint32_t size = plist_array_get_size(raw);
  if (size == 0) return nullptr;
  // A negative or missing index becomes 0, and an index past the end falls back to element 0, e.g.
  // index 3 of a two-element array reads element 0.
  int64_t index = std::max<int64_t>(number(d, "BestAdapterIndex").value_or(0), 0);
  plist_t a = plist_array_get_item(raw, index < size ? static_cast<uint32_t>(index) : 0);
  return (a && plist_get_node_type(a) == PLIST_DICT) ? a : nullptr;
}

void fill_adapter(plist_t a, models::BatteryInfo& b) {
  b.adapterManufacturer = first_string(a, {"Manufacturer", "manufacturer"});
  b.adapterDescription = first_string(a, {"Description", "ModelName", "Model", "DescriptionString"});
  auto name = first_string(a, {"Name", "name"});
  auto watts = number(a, "Watts");
  // An integer or a real truncated by number, so 67.5 gives 67.
  if (watts) b.adapterWatts = static_cast<double>(*watts);
  b.adapterVoltageMv = low_u32(first_of(number(a, "AdapterVoltage"), number(a, "Voltage")));
  b.adapterCurrentMa = low_u32(first_of(number(a, "Current"), number(a, "Amperage")));

  const auto& maker = b.adapterManufacturer;
  const auto& desc = b.adapterDescription;
  // Name precedence: an explicit name, maker plus description, maker plus watts, maker,
  // description, then a label built from watts alone.
  if (name) {
    b.adapterName = name;
  } else if (maker && desc) {
    b.adapterName = *maker + " " + *desc;
  } else if (maker && watts) {
    b.adapterName = fmt::format("{} {}W", *maker, *watts);
  } else if (maker) {
    b.adapterName = maker;
  } else if (desc) {
    b.adapterName = desc;
  } else if (watts) {
    auto family = number(a, "FamilyCode");
    // A UsbHvcMenu key, or a family code whose top 16 bits are 0xE000, classes the adapter as USB
    // PD here.
    bool usb_pd = get(a, "UsbHvcMenu") != nullptr ||
                  (family && (static_cast<uint32_t>(*family) & 0xFFFF0000u) == 0xE0000000u);
    // Only an explicit true counts; none or false fall through to the other labels.
    if (bool_key(a, "IsWireless") == true) {
      b.adapterName = fmt::format("MagSafe {}W", *watts);
    } else if (usb_pd) {
      b.adapterName = fmt::format("USB-C PD {}W", *watts);
    } else {
      b.adapterName = fmt::format("Power adapter {}W", *watts);
    }
  }
}

}  // namespace

// A missing or textless value is skipped, as is one that is blank after trimming; the trimmed text
// is returned.
std::optional<std::string> first_string(plist_t dict, const std::vector<std::string_view>& keys) {
  for (auto key : keys) {
    auto s = plist_string(get(dict, key));
    if (!s) continue;
    std::string_view t = text::trim_white_space(*s);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

std::optional<bool> bool_key(plist_t dict, std::string_view key) {
  plist_t v = get(dict, key);
  if (!v) return std::nullopt;
  switch (plist_get_node_type(v)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(v, &b);
      return b != 0;
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(v, &u);
      return u != 0;
    }
    case PLIST_STRING: {
      std::string s(text::trim_white_space(plist_string(v).value_or("")));
      // Lowers ASCII letters only; every other byte, UTF-8 sequences included, passes through
      // unchanged.
      std::transform(s.begin(), s.end(), s.begin(),
                     [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; });
      if (s == "1" || s == "yes" || s == "true") return true;
      if (s == "0" || s == "no" || s == "false") return false;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

models::BatteryInfo battery_from_dict(plist_t d) {
  models::BatteryInfo b;
  // A null or non-dictionary input returns the default record.
  if (!d || plist_get_node_type(d) != PLIST_DICT) return b;
  plist_t bd = sub_dict(d, "BatteryData");
  plist_t pt = sub_dict(d, "PowerTelemetryData");

  auto raw_current = number(d, "AppleRawCurrentCapacity");
  auto raw_max = number(d, "AppleRawMaxCapacity");
  auto design = first_of(number(d, "DesignCapacity"), number(bd, "DesignCapacity"));
  auto nominal = number(d, "NominalChargeCapacity");
  auto current = number(d, "CurrentCapacity");
  auto maximum = number(d, "MaxCapacity");
  auto fully_charged = bool_key(d, "FullyCharged");
  auto soc = first_of(number(bd, "StateOfCharge"), number(d, "StateOfCharge"));
  // Clamped, so an out-of-range state of charge such as 104 reads as 100.
  if (soc) soc = std::clamp<int64_t>(*soc, 0, 100);

  // Percent precedence: FullyCharged, then CurrentCapacity when MaxCapacity is on a 100 scale,
  // then StateOfCharge, then the raw ratio, e.g. 3000 of 6000 gives 50.0.
  if (fully_charged == true) {
    b.chargePercent = 100.0;
  } else if (maximum && *maximum == 100 && current) {
    b.chargePercent = static_cast<double>(std::clamp<int64_t>(*current, 0, 100));
  } else if (soc) {
    b.chargePercent = static_cast<double>(*soc);
  } else if (raw_current && raw_max && *raw_max > 0) {
    b.chargePercent = std::clamp(static_cast<double>(*raw_current) / static_cast<double>(*raw_max) * 100.0, 0.0, 100.0);
  }

  // The raw value wins; CurrentCapacity is used only when it and MaxCapacity both exceed 100,
  // which rules out the percentage scale.
  if (raw_current && *raw_current > 100) {
    b.chargeMah = low_u32(raw_current);
  } else if (current && *current > 100 && maximum && *maximum > 100) {
    b.chargeMah = low_u32(current);
  }
  b.fullChargeCapacityMah = above_100(raw_max);
  if (!b.fullChargeCapacityMah) b.fullChargeCapacityMah = above_100(nominal);
  if (!b.fullChargeCapacityMah) b.fullChargeCapacityMah = above_100(maximum);
  if (design && *design >= 101) b.designCapacityMah = low_u32(design);
  // Rounded to one decimal: 4321 of 5000 mAh gives round(864.2) / 10 = 86.4.
  if (b.designCapacityMah && b.fullChargeCapacityMah && *b.designCapacityMah > 0) {
    b.healthPercent = std::round(static_cast<double>(*b.fullChargeCapacityMah) /
                                 static_cast<double>(*b.designCapacityMah) * 1000.0) / 10.0;
  }
  b.cycleCount = low_u32(first_of(number(d, "CycleCount"), number(bd, "CycleCount")));
  // Divided by 100, so 3050 gives 30.5.
  if (auto t = number(d, "Temperature")) b.temperatureC = static_cast<double>(*t) / 100.0;
  b.amperageMa = low_i32(first_of(number(d, "InstantAmperage"), number(d, "Amperage")));
  b.voltageMv = low_u32(first_of(number(d, "Voltage"), number(d, "AppleRawBatteryVoltage")));
  // Positive current also marks charging, even when IsCharging is missing or false.
  b.isCharging = bool_key(d, "IsCharging") == true || (b.amperageMa && *b.amperageMa > 0);
  b.externalConnected = bool_key(d, "ExternalConnected") == true;
  // Only an explicit false marks the battery absent; a missing key counts as installed.
  b.isConnected = bool_key(d, "BatteryInstalled") != false;
  if (b.voltageMv && b.amperageMa) {
    // mV times mA over 1000 gives mW, e.g. 12000 mV at -1500 mA gives -18000; the product is
    // formed in 64 bits before narrowing.
    b.wattageMw = static_cast<int32_t>(static_cast<int64_t>(*b.voltageMv) * *b.amperageMa / 1000);
  } else {
    b.wattageMw = low_i32(number(pt, "BatteryPower"));
  }

  if (plist_t a = choose_adapter(d)) fill_adapter(a, b);

  b.adapterPowerW = watt_value(bd, "AdapterPower");
  if (!b.adapterPowerW) {
    // The telemetry value is divided by 1000, e.g. 45000 gives 45.0.
    if (auto v = low_i32(number(pt, "SystemPowerIn"))) b.adapterPowerW = *v / 1000.0;
  }
  b.systemPowerW = watt_value(bd, "SystemPower");
  if (!b.systemPowerW) {
    if (auto v = low_i32(number(pt, "SystemLoad"))) b.systemPowerW = *v / 1000.0;
  }
  auto to_full = number(d, "AvgTimeToFull");
  // TimeRemaining fills in only one of the two: the time to full while charging, the time to empty
  // otherwise.
  if (!to_full && b.isCharging) to_full = number(d, "TimeRemaining");
  b.timeToFullMin = minutes(to_full);
  auto to_empty = number(d, "AvgTimeToEmpty");
  if (!to_empty && !b.isCharging) to_empty = number(d, "TimeRemaining");
  b.timeToEmptyMin = minutes(to_empty);
  return b;
}

models::BatteryInfo read_mac_battery() {
  // The dictionary changes far less often than every poll reads it, and the
  // record is a function of its bytes alone: unchanged bytes give the record
  // of last time without parsing them again.
  static std::mutex mutex;
  // An empty outer optional means nothing read yet; an inner none records a failed read, so
  // repeated failures also reuse the cached record.
  static std::optional<std::optional<std::string>> last_data;
  static models::BatteryInfo last;

  std::optional<std::string> data = read_smart_battery_data();
  {
    std::lock_guard lock(mutex);
    // The lock is released during parsing, so two threads may parse at once; whichever stores last
    // sets the cached bytes and record.
    if (last_data && *last_data == data) return last;
  }
  // Unparseable or non-dictionary bytes give the no-battery record, which is cached like any
  // other.
  std::optional<PlistPtr> dict = data ? parse_battery_dict(*data) : std::nullopt;
  models::BatteryInfo battery = battery_from_dict(dict ? dict->get() : nullptr);
  std::lock_guard lock(mutex);
  last_data = std::move(data);
  last = battery;
  return battery;
}

}  // namespace orvanite::platform::macos
