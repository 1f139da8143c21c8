// Records of one poll and of the user's configuration, with their defaults.
// The JSON forms live in json_codec.h / models_json.h.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanite::models {

// ---------------------------------------------------------------------------
// Enumerations. Each has a NAMES table in declaration order; the JSON name of
// a value is NAMES[static_cast<size_t>(value)].

enum class FanMode { Auto, Manual };
// Each NAMES table must list its names in enumerator order, with one entry per enumerator, because
// a value's name is found by its integer position; reordering an enum without its table renames
// values.
inline constexpr std::array<std::string_view, 2> FAN_MODE_NAMES{"auto", "manual"};

// Unknown is last, and AppleDevice uses it as the kind of a default-constructed device.
enum class DeviceKind {
  Mac,
  Iphone,
  Ipad,
  Watch,
  Airpods,
  Headphones,
  Mouse,
  Keyboard,
  Trackpad,
  Pencil,
  Unknown,
};
// The size 11 is the count of DeviceKind enumerators; adding a kind means growing this array and
// putting its name at the same position.
inline constexpr std::array<std::string_view, 11> DEVICE_KIND_NAMES{
    "mac",   "iphone",   "ipad",     "watch",  "airpods", "headphones",
    "mouse", "keyboard", "trackpad", "pencil", "unknown"};

enum class ConnectionKind { Local, Usb, Bluetooth, Continuity };
inline constexpr std::array<std::string_view, 4> CONNECTION_KIND_NAMES{"local", "usb", "bluetooth",
                                                                       "continuity"};

// Used for the tray's metric list and for the popup's widgets, order and hidden lists.
enum class TrayMetric {
  MacCharge,
  MacHealth,
  FanRpm,
  CpuTemp,
  GpuTemp,
  DeviceCharge,
  CpuLoad,
  GpuLoad,
  Memory,
  Storage,
  Network,
};
inline constexpr std::array<std::string_view, 11> TRAY_METRIC_NAMES{
    "macCharge", "macHealth", "fanRpm",  "cpuTemp", "gpuTemp", "deviceCharge",
    "cpuLoad",   "gpuLoad",   "memory",  "storage", "network"};
// Debug names, used only to build the tray's visual key.
inline constexpr std::array<std::string_view, 11> TRAY_METRIC_DEBUG_NAMES{
    "MacCharge", "MacHealth", "FanRpm",  "CpuTemp", "GpuTemp", "DeviceCharge",
    "CpuLoad",   "GpuLoad",   "Memory",  "Storage", "Network"};
// Lists every TrayMetric value in declaration order, so ALL_TRAY_METRICS[i] matches
// TRAY_METRIC_NAMES[i] and TRAY_METRIC_DEBUG_NAMES[i].
inline constexpr std::array<TrayMetric, 11> ALL_TRAY_METRICS{
    TrayMetric::MacCharge, TrayMetric::MacHealth, TrayMetric::FanRpm,       TrayMetric::CpuTemp,
    TrayMetric::GpuTemp,   TrayMetric::DeviceCharge, TrayMetric::CpuLoad,   TrayMetric::GpuLoad,
    TrayMetric::Memory,    TrayMetric::Storage,   TrayMetric::Network};

// The stored per-fan preference, distinct from FanMode, which is the mode a fan reports in a
// reading.
enum class FanControlPref { Auto, FullPower };
inline constexpr std::array<std::string_view, 2> FAN_CONTROL_PREF_NAMES{"auto", "fullPower"};

enum class DesignTheme { Glass, DensePro, Refined, Soft, Pulse };
inline constexpr std::array<std::string_view, 5> DESIGN_THEME_NAMES{"glass", "densePro", "refined",
                                                                    "soft", "pulse"};

enum class AppearanceMode { System, Dark, Light };
inline constexpr std::array<std::string_view, 3> APPEARANCE_MODE_NAMES{"system", "dark", "light"};

enum class LocalePreference { Auto, En, Tr };
inline constexpr std::array<std::string_view, 3> LOCALE_PREFERENCE_NAMES{"auto", "en", "tr"};

enum class TemperatureUnit { Celsius, Fahrenheit };
inline constexpr std::array<std::string_view, 2> TEMPERATURE_UNIT_NAMES{"celsius", "fahrenheit"};

enum class BatteryDigitColor { Auto, Light, Dark };
inline constexpr std::array<std::string_view, 3> BATTERY_DIGIT_COLOR_NAMES{"auto", "light", "dark"};

// ---------------------------------------------------------------------------
// Snapshot records. Fields are declared in their JSON order.

struct BatteryInfo {
  // Each std::optional here is a reading that may be missing; the three plain bools below always
  // have a value and start false.
  std::optional<double> chargePercent;
  std::optional<uint32_t> chargeMah;
  std::optional<uint32_t> fullChargeCapacityMah;
  std::optional<uint32_t> designCapacityMah;
  std::optional<double> healthPercent;
  std::optional<uint32_t> cycleCount;
  std::optional<double> temperatureC;
  bool isCharging = false;
  bool isConnected = false;
  bool externalConnected = false;
  std::optional<int32_t> wattageMw;
  std::optional<uint32_t> voltageMv;
  std::optional<int32_t> amperageMa;
  std::optional<std::string> adapterName;
  std::optional<std::string> adapterManufacturer;
  std::optional<std::string> adapterDescription;
  std::optional<double> adapterWatts;
  std::optional<uint32_t> adapterVoltageMv;
  std::optional<uint32_t> adapterCurrentMa;
  std::optional<double> adapterPowerW;
  std::optional<double> systemPowerW;
  std::optional<uint32_t> timeToFullMin;
  std::optional<uint32_t> timeToEmptyMin;
  std::optional<std::string> manufactureDate;
  std::optional<double> leftPercent;
  std::optional<double> rightPercent;
  std::optional<double> casePercent;
  std::optional<bool> leftIsCharging;
  std::optional<bool> rightIsCharging;
  std::optional<bool> caseIsCharging;

  // The defaulted comparison checks every member in declaration order, optionals included, so two
  // readings are equal only when all of them match.
  bool operator==(const BatteryInfo&) const = default;
};

struct FanInfo {
  uint32_t id = 0;
  std::string name;
  uint32_t currentRpm = 0;
  uint32_t minRpm = 0;
  uint32_t maxRpm = 0;
  // The one optional member; the other RPM figures are plain values that start at zero.
  std::optional<uint32_t> targetRpm;
  FanMode mode = FanMode::Auto;

  bool operator==(const FanInfo&) const = default;
};

struct TempSensor {
  std::string key;
  std::string name;
  std::string group;
  double celsius = 0.0;

  bool operator==(const TempSensor&) const = default;
};

struct CpuLoadInfo {
  double percent = 0.0;
  bool operator==(const CpuLoadInfo&) const = default;
};

struct GpuLoadInfo {
  double percent = 0.0;
  bool operator==(const GpuLoadInfo&) const = default;
};

struct MemoryInfo {
  uint64_t usedBytes = 0;
  uint64_t totalBytes = 0;
  double percent = 0.0;
  bool operator==(const MemoryInfo&) const = default;
};

struct StorageInfo {
  uint64_t usedBytes = 0;
  uint64_t totalBytes = 0;
  double percent = 0.0;
  std::optional<std::string> name;
  bool operator==(const StorageInfo&) const = default;
};

struct NetworkInfo {
  double downBps = 0.0;
  double upBps = 0.0;
  bool operator==(const NetworkInfo&) const = default;
};

struct HostSnapshot {
  std::string hostname;
  std::string model;
  std::string modelId;
  BatteryInfo battery;
  std::vector<FanInfo> fans;
  std::vector<TempSensor> temperatures;
  CpuLoadInfo cpuLoad;
  // Optional, unlike cpuLoad, so a snapshot can carry no GPU figure at all; the defaulted ==
  // treats an absent value and a present one as different.
  std::optional<GpuLoadInfo> gpuLoad;
  MemoryInfo memory;
  StorageInfo storage;
  NetworkInfo network;

  // Equality recurses into battery, fans, temperatures and the other nested records through their
  // own defaulted comparisons.
  bool operator==(const HostSnapshot&) const = default;
};

struct AppleDevice {
  std::string id;
  std::string name;
  // A default-constructed device is Unknown over Bluetooth, with no model and no battery.
  DeviceKind kind = DeviceKind::Unknown;
  std::optional<std::string> model;
  ConnectionKind connection = ConnectionKind::Bluetooth;
  std::optional<BatteryInfo> battery;
  // Kept as text; the records hold no time type.
  std::string lastSeen;

  bool operator==(const AppleDevice&) const = default;
};

struct SystemSnapshot {
  HostSnapshot host;
  std::vector<AppleDevice> devices;
  // Also text, and equality compares it too, so two snapshots with different polledAt values
  // differ even when every reading matches.
  std::string polledAt;

  bool operator==(const SystemSnapshot&) const = default;
};

// ---------------------------------------------------------------------------
// Settings records.

std::string default_accent_color();
std::string default_tray_font_family();

// A default-constructed TraySettings has empty metrics, separator and fontFamily;
// TraySettings::default_ is the record with those filled in.
struct TraySettings {
  bool showIcon = true;
  bool showAppIcon = true;
  std::vector<TrayMetric> metrics;
  std::string separator;
  std::string fontFamily;
  uint32_t fontSizePt = 0;
  // The 18 here is repeated in TraySettings::default_ and in the JSON fallback for an absent key.
  uint32_t batteryIconSizePt = 18;
  uint32_t batteryDigitSizePt = 0;
  BatteryDigitColor batteryDigitColor = BatteryDigitColor::Auto;
  bool showBatteryPercent = true;
  TemperatureUnit temperatureUnit = TemperatureUnit::Celsius;

  static TraySettings default_();
  bool operator==(const TraySettings&) const = default;
};

// When default-constructed, every list and map is empty; default_ fills widgets, order and groups.
struct PopupSettings {
  std::vector<TrayMetric> widgets;
  std::vector<TrayMetric> order;
  std::vector<TrayMetric> hidden;
  // The three maps are keyed by text; default_ keys groups by JSON metric names such as cpuTemp.
  std::map<std::string, std::string> sizes;
  std::map<std::string, std::string> spans;
  std::map<std::string, std::string> groups;

  static PopupSettings default_();
  // The widget list a reader puts in for an absent "widgets" key.
  static std::vector<TrayMetric> default_widgets();
  bool operator==(const PopupSettings&) const = default;
};

// When default-constructed, accentColor is empty and tray and popup hold their empty
// default-constructed forms; AppSettings::default_ builds the full defaults.
struct AppSettings {
  LocalePreference locale = LocalePreference::Auto;
  bool launchAtLogin = false;
  // Milliseconds between polls; default_ sets 1000, which is one second.
  uint64_t pollIntervalMs = 1000;
  TraySettings tray;
  bool checkUpdatesOnLaunch = false;
  DesignTheme design = DesignTheme::Glass;
  AppearanceMode appearance = AppearanceMode::System;
  std::string accentColor;
  bool softGlass = true;
  // Keyed by a uint32_t, the same type as FanInfo::id; a fan with no entry has no stored
  // preference.
  std::map<uint32_t, FanControlPref> fanModes;
  PopupSettings popup;
  bool usageDataEnabled = true;

  static AppSettings default_();
  bool operator==(const AppSettings&) const = default;
};

// Drops repeated metrics, keeping each at its first place.
std::vector<TrayMetric> normalize_popup_widgets(const std::vector<TrayMetric>& list);

}  // namespace orvanite::models
