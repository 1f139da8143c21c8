// Field tables of the model records and name tables of their enumerations:
// what json::serialize, json::to_stored and json::deserialize work from.
// Field order is the written order; fallbacks are the values of absent keys.
#pragma once

#include <tuple>

#include "json_codec.h"
#include "models.h"

namespace orvanite::json {

// Specializes EnumTraits for one enumeration by binding names to the models table by reference, so
// the codec and models.h read one array; the macro is undefined right after these uses, so
// includers never see it.
#define ORVANITE_ENUM_NAMES(E, TABLE)                 \
  template <>                                         \
  struct EnumTraits<models::E> {                      \
    static constexpr const auto& names = models::TABLE; \
  };

// All ten enumerations of models.h get a name table here.
ORVANITE_ENUM_NAMES(FanMode, FAN_MODE_NAMES)
ORVANITE_ENUM_NAMES(DeviceKind, DEVICE_KIND_NAMES)
ORVANITE_ENUM_NAMES(ConnectionKind, CONNECTION_KIND_NAMES)
ORVANITE_ENUM_NAMES(TrayMetric, TRAY_METRIC_NAMES)
ORVANITE_ENUM_NAMES(FanControlPref, FAN_CONTROL_PREF_NAMES)
ORVANITE_ENUM_NAMES(DesignTheme, DESIGN_THEME_NAMES)
ORVANITE_ENUM_NAMES(AppearanceMode, APPEARANCE_MODE_NAMES)
ORVANITE_ENUM_NAMES(LocalePreference, LOCALE_PREFERENCE_NAMES)
ORVANITE_ENUM_NAMES(TemperatureUnit, TEMPERATURE_UNIT_NAMES)
ORVANITE_ENUM_NAMES(BatteryDigitColor, BATTERY_DIGIT_COLOR_NAMES)

#undef ORVANITE_ENUM_NAMES

// ---------------------------------------------------------------------------
// Snapshot records: required fields and optional ones, no fallbacks.

template <>
struct RecordTraits<models::BatteryInfo> {
  using T = models::BatteryInfo;
  // The record's name as text, held beside its field list.
  static constexpr std::string_view name = "BatteryInfo";
  // Each field pairs a JSON key with the member of the same spelling, in member order; the only
  // non-optional members are the three plain bools isCharging, isConnected and externalConnected.
  static constexpr auto fields = std::make_tuple(
      field("chargePercent", &T::chargePercent),
      field("chargeMah", &T::chargeMah),
      field("fullChargeCapacityMah", &T::fullChargeCapacityMah),
      field("designCapacityMah", &T::designCapacityMah),
      field("healthPercent", &T::healthPercent),
      field("cycleCount", &T::cycleCount),
      field("temperatureC", &T::temperatureC),
      field("isCharging", &T::isCharging),
      field("isConnected", &T::isConnected),
      field("externalConnected", &T::externalConnected),
      field("wattageMw", &T::wattageMw),
      field("voltageMv", &T::voltageMv),
      field("amperageMa", &T::amperageMa),
      field("adapterName", &T::adapterName),
      field("adapterManufacturer", &T::adapterManufacturer),
      field("adapterDescription", &T::adapterDescription),
      field("adapterWatts", &T::adapterWatts),
      field("adapterVoltageMv", &T::adapterVoltageMv),
      field("adapterCurrentMa", &T::adapterCurrentMa),
      field("adapterPowerW", &T::adapterPowerW),
      field("systemPowerW", &T::systemPowerW),
      field("timeToFullMin", &T::timeToFullMin),
      field("timeToEmptyMin", &T::timeToEmptyMin),
      field("manufactureDate", &T::manufactureDate),
      field("leftPercent", &T::leftPercent),
      field("rightPercent", &T::rightPercent),
      field("casePercent", &T::casePercent),
      field("leftIsCharging", &T::leftIsCharging),
      field("rightIsCharging", &T::rightIsCharging),
      field("caseIsCharging", &T::caseIsCharging));
};

template <>
struct RecordTraits<models::FanInfo> {
  using T = models::FanInfo;
  static constexpr std::string_view name = "FanInfo";
  // mode goes through the FanMode name table, so it is written as auto or manual; targetRpm is the
  // record's one optional member.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("currentRpm", &T::currentRpm),
      field("minRpm", &T::minRpm), field("maxRpm", &T::maxRpm),
      field("targetRpm", &T::targetRpm), field("mode", &T::mode));
};

template <>
struct RecordTraits<models::TempSensor> {
  using T = models::TempSensor;
  static constexpr std::string_view name = "TempSensor";
  // All four members are plain; none is optional.
  static constexpr auto fields =
      std::make_tuple(field("key", &T::key), field("name", &T::name), field("group", &T::group),
                      field("celsius", &T::celsius));
};

template <>
struct RecordTraits<models::CpuLoadInfo> {
  using T = models::CpuLoadInfo;
  static constexpr std::string_view name = "CpuLoadInfo";
  // CpuLoadInfo and GpuLoadInfo share this one-field shape; whether a GPU figure is present at all
  // depends on the optional gpuLoad in HostSnapshot.
  static constexpr auto fields = std::make_tuple(field("percent", &T::percent));
};

template <>
struct RecordTraits<models::GpuLoadInfo> {
  using T = models::GpuLoadInfo;
  static constexpr std::string_view name = "GpuLoadInfo";
  static constexpr auto fields = std::make_tuple(field("percent", &T::percent));
};

template <>
struct RecordTraits<models::MemoryInfo> {
  using T = models::MemoryInfo;
  static constexpr std::string_view name = "MemoryInfo";
  static constexpr auto fields =
      std::make_tuple(field("usedBytes", &T::usedBytes), field("totalBytes", &T::totalBytes),
                      field("percent", &T::percent));
};

template <>
struct RecordTraits<models::StorageInfo> {
  using T = models::StorageInfo;
  static constexpr std::string_view name = "StorageInfo";
  static constexpr auto fields =
      std::make_tuple(field("usedBytes", &T::usedBytes), field("totalBytes", &T::totalBytes),
                      field("percent", &T::percent), field("name", &T::name));
};

template <>
struct RecordTraits<models::NetworkInfo> {
  using T = models::NetworkInfo;
  static constexpr std::string_view name = "NetworkInfo";
  static constexpr auto fields =
      std::make_tuple(field("downBps", &T::downBps), field("upBps", &T::upBps));
};

template <>
struct RecordTraits<models::HostSnapshot> {
  using T = models::HostSnapshot;
  static constexpr std::string_view name = "HostSnapshot";
  // Nests the records above: battery, cpuLoad, memory, storage and network as objects, and fans
  // and temperatures as arrays of FanInfo and TempSensor. Each nested type has its own
  // RecordTraits specialization earlier in this header.
  static constexpr auto fields = std::make_tuple(
      field("hostname", &T::hostname), field("model", &T::model), field("modelId", &T::modelId),
      field("battery", &T::battery), field("fans", &T::fans),
      field("temperatures", &T::temperatures), field("cpuLoad", &T::cpuLoad),
      field("gpuLoad", &T::gpuLoad), field("memory", &T::memory), field("storage", &T::storage),
      field("network", &T::network));
};

template <>
struct RecordTraits<models::AppleDevice> {
  using T = models::AppleDevice;
  static constexpr std::string_view name = "AppleDevice";
  // kind and connection are written through their name tables, and battery is an optional nested
  // BatteryInfo.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("kind", &T::kind),
      field("model", &T::model), field("connection", &T::connection),
      field("battery", &T::battery), field("lastSeen", &T::lastSeen));
};

template <>
struct RecordTraits<models::SystemSnapshot> {
  using T = models::SystemSnapshot;
  static constexpr std::string_view name = "SystemSnapshot";
  // The top record of a poll, and one of the two records whose operations are instantiated in
  // models_json.cpp.
  static constexpr auto fields = std::make_tuple(
      field("host", &T::host), field("devices", &T::devices), field("polledAt", &T::polledAt));
};

// ---------------------------------------------------------------------------
// Settings records: required fields, and defaulted ones with the value an
// absent key reads as (which for "order" and "groups" differs from the
// default record).

template <>
struct RecordTraits<models::TraySettings> {
  using T = models::TraySettings;
  static constexpr std::string_view name = "TraySettings";
  // showIcon, metrics and separator have no fallback; every other key, when absent, reads as the
  // value TraySettings::default_ gives. For example, a stored tray with only showIcon, metrics
  // ["fanRpm"] and separator reads with fontFamily from default_tray_font_family,
  // batteryIconSizePt 18 and temperatureUnit Celsius.
  static constexpr auto fields = std::make_tuple(
      field("showIcon", &T::showIcon),
      field("showAppIcon", &T::showAppIcon, &constant<true>),
      field("metrics", &T::metrics),
      field("separator", &T::separator),
      field("fontFamily", &T::fontFamily, &models::default_tray_font_family),
      field("fontSizePt", &T::fontSizePt, &constant<uint32_t{0}>),
      field("batteryIconSizePt", &T::batteryIconSizePt, &constant<uint32_t{18}>),
      field("batteryDigitSizePt", &T::batteryDigitSizePt, &constant<uint32_t{0}>),
      field("batteryDigitColor", &T::batteryDigitColor,
            &constant<models::BatteryDigitColor::Auto>),
      field("showBatteryPercent", &T::showBatteryPercent, &constant<true>),
      field("temperatureUnit", &T::temperatureUnit,
            &constant<models::TemperatureUnit::Celsius>));
};

// Field types are spelled through Metrics and TextMap, so each empty<> fallback names the exact
// member type.
template <>
struct RecordTraits<models::PopupSettings> {
  using T = models::PopupSettings;
  using Metrics = std::vector<models::TrayMetric>;
  using TextMap = std::map<std::string, std::string>;
  static constexpr std::string_view name = "PopupSettings";
  // A stored popup object with no keys gives the six default widgets, but an empty order and no
  // groups. PopupSettings::default_, by contrast, sets order to the same six widgets and adds
  // three sensor groups.
  static constexpr auto fields = std::make_tuple(
      field("widgets", &T::widgets, &models::PopupSettings::default_widgets),
      field("order", &T::order, &empty<Metrics>),
      field("hidden", &T::hidden, &empty<Metrics>),
      field("sizes", &T::sizes, &empty<TextMap>),
      field("spans", &T::spans, &empty<TextMap>),
      field("groups", &T::groups, &empty<TextMap>));
};

template <>
struct RecordTraits<models::AppSettings> {
  using T = models::AppSettings;
  static constexpr std::string_view name = "AppSettings";
  // locale, launchAtLogin, pollIntervalMs, tray and checkUpdatesOnLaunch have no fallback. An
  // absent popup key reads as the whole PopupSettings::default_, order and groups included,
  // whereas a popup object that is present but empty takes the per-key fallbacks and ends with an
  // empty order and no groups. accentColor's fallback calls default_accent_color, the same
  // function AppSettings::default_ uses.
  static constexpr auto fields = std::make_tuple(
      field("locale", &T::locale),
      field("launchAtLogin", &T::launchAtLogin),
      field("pollIntervalMs", &T::pollIntervalMs),
      field("tray", &T::tray),
      field("checkUpdatesOnLaunch", &T::checkUpdatesOnLaunch),
      field("design", &T::design, &constant<models::DesignTheme::Glass>),
      field("appearance", &T::appearance, &constant<models::AppearanceMode::System>),
      field("accentColor", &T::accentColor, &models::default_accent_color),
      field("softGlass", &T::softGlass, &constant<true>),
      field("fanModes", &T::fanModes, &empty<std::map<uint32_t, models::FanControlPref>>),
      field("popup", &T::popup, &models::PopupSettings::default_),
      field("usageDataEnabled", &T::usageDataEnabled, &constant<true>));
};

// The operations the programs use, compiled once in models_json.cpp.
#define ORVANITE_RECORD_OPS(EXTERN, T)                                         \
  EXTERN template void serialize<T>(std::string&, const T&);                 \
  EXTERN template std::string to_compact<T>(const T&);                       \
  EXTERN template Result<T> deserialize<T>(const nlohmann::json&);
// With EXTERN set to extern, including units get only declarations of serialize, to_compact and
// deserialize for these two records; models_json.cpp passes an empty EXTERN to compile the one
// definition of each.
ORVANITE_RECORD_OPS(extern, models::SystemSnapshot)
ORVANITE_RECORD_OPS(extern, models::AppSettings)
extern template nlohmann::json to_stored<models::AppSettings>(const models::AppSettings&);
// to_stored and deserialize_recovering are declared for AppSettings alone; SystemSnapshot gets
// only the three operations of the macro.
extern template Result<Recovered<models::AppSettings>> deserialize_recovering<models::AppSettings>(
    const nlohmann::json&);

}  // namespace orvanite::json
