/*
 * Exercises the JSON codec in four layers: the low-level writers for strings and doubles, the
 * compact form that emits every field in declaration order, the stored form built as an
 * nlohmann::json value, and the readers that rebuild settings and snapshot records and report
 * failures as exact text. Most tests are tables of cases run in a loop, and they compare whole
 * output strings so that key order, null handling and number formatting are pinned at once. Reader
 * tests start from one fully populated settings object and apply pointer-based edits to it, so
 * each case differs from a known-good input only by the change under test. The last tests cover
 * the raw pieces that readers of raw JSON text can assemble themselves: error-text builders and a
 * number scanner.
 */
#include "json_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models_json.h"

using namespace orvanite;
using namespace orvanite::models;
using Json = nlohmann::json;

// Failures print records as their compact JSON.
namespace orvanite::models {
// These overloads sit in the records' own namespace so googletest finds them by argument-dependent
// lookup and prints a failing value as compact JSON instead of raw bytes; moved to another
// namespace they would no longer be picked up.
void PrintTo(const AppSettings& v, std::ostream* os) { *os << json::to_compact(v); }
void PrintTo(const TraySettings& v, std::ostream* os) { *os << json::to_compact(v); }
void PrintTo(const PopupSettings& v, std::ostream* os) { *os << json::to_compact(v); }
void PrintTo(const SystemSnapshot& v, std::ostream* os) { *os << json::to_compact(v); }
void PrintTo(const BatteryInfo& v, std::ostream* os) { *os << json::to_compact(v); }
void PrintTo(const FanInfo& v, std::ostream* os) { *os << json::to_compact(v); }
}  // namespace orvanite::models

namespace {

// Builds a snapshot that touches each kind of field: negative integers, fractional doubles, a
// string with quotes to escape, one fan with a target and one without, one device with model and
// battery and one without, and timestamps with and without fractional seconds. The round-trip and
// fan tests below compare against these exact values.
SystemSnapshot sample_snapshot() {
  SystemSnapshot s;
  s.host.hostname = "studio";
  s.host.model = "MacBook Pro";
  s.host.modelId = "Mac15,8";
  s.host.battery.chargePercent = 87.5;
  s.host.battery.cycleCount = 112;
  s.host.battery.isCharging = true;
  s.host.battery.isConnected = true;
  s.host.battery.externalConnected = true;
  s.host.battery.wattageMw = -12500;
  s.host.battery.amperageMa = -1043;
  s.host.battery.adapterName = "96W USB-C \"Power\" Adapter";
  s.host.battery.adapterWatts = 96.0;
  s.host.battery.timeToFullMin = 42;
  // Aggregate order matches the compact output checked in DevicesAndFans: id, name, currentRpm,
  // minRpm, maxRpm, targetRpm, mode. The second fan leaves targetRpm empty, so the writer has to
  // emit null for it.
  s.host.fans = {{0, "Left", 2317, 1200, 6000, 2300, FanMode::Auto},
                 {1, "Right", 0, 1200, 6000, std::nullopt, FanMode::Manual}};
  s.host.temperatures = {{"Tp09", "CPU Performance Core 1", "CPU", 48.3},
                         {"GPU_AVG", "GPU", "GPU", 40.0}};
  s.host.cpuLoad.percent = 12.25;
  s.host.gpuLoad = GpuLoadInfo{3.0};
  // Fields are used, total and percent: 17179869184 is exactly half of 34359738368, which agrees
  // with the 50.0.
  s.host.memory = {17179869184ULL, 34359738368ULL, 50.0};
  // The storage name is left empty so the round trip also covers a null optional string.
  s.host.storage = {245000000000ULL, 994662584320ULL, 24.63, std::nullopt};
  s.host.network = {1536.5, 0.0};
  // The first device fills model and battery, while the second device leaves both unset, so the
  // device writer and reader are checked in both states.
  AppleDevice pods;
  pods.id = "bt:AA-BB-CC-DD-EE-FF";
  pods.name = "Pods Pro";
  pods.kind = DeviceKind::Airpods;
  pods.model = "A2084";
  pods.connection = ConnectionKind::Bluetooth;
  BatteryInfo b;
  b.leftPercent = 80.0;
  b.rightPercent = 75.0;
  b.casePercent = 100.0;
  b.leftIsCharging = false;
  b.caseIsCharging = true;
  pods.battery = b;
  pods.lastSeen = "2026-01-02T03:04:05.123+00:00";
  AppleDevice phone;
  phone.id = "usb:00008110-000A1B2C3D4E5F60";
  phone.name = "Phone";
  phone.kind = DeviceKind::Iphone;
  phone.connection = ConnectionKind::Usb;
  phone.lastSeen = "2026-01-02T03:04:05+00:00";
  s.devices = {pods, phone};
  s.polledAt = "2026-01-02T03:04:05.123456+00:00";
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writer primitives

TEST(WriteString, EscapesOnlyWhatJsonRequires) {
  // Each case pairs input bytes with the exact quoted text that write_string must produce.
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {" \u00B7 \u2014 \U0001F50B", "\" \u00B7 \u2014 \U0001F50B\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    // Starting from "x" proves that write_string appends; a writer that cleared the buffer first
    // would fail every case.
    std::string out = "x";  // appends, never replaces
    json::write_string(out, c.in);
    EXPECT_EQ(out, "x" + c.out) << c.out;
  }
}

TEST(WriteF64, ShortestTextWithFractionAndExponentForExtremes) {
  struct Case {
    double in;
    const char* out;
  };
  // Shortest round-trip digits are used. Fixed notation always carries a fraction, so integral
  // values end in ".0", and it holds from 1e-7 up to 1e20. From 1e21 upward and at 2.5e-8 downward
  // the exponent form is used, with no "+" and no ".0". Negative zero keeps its sign, and NaN and
  // both infinities become null because JSON has no literal for them.
  const Case cases[] = {
      {1000.0, "1000.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {48.3, "48.3"},
      {-12.75, "-12.75"},
      {100000000.0, "100000000.0"},
      {1e20, "100000000000000000000.0"},
      {1e21, "1e21"},
      {1.2345e300, "1.2345e300"},
      {1e-7, "0.0000001"},
      {2.5e-8, "2.5e-8"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::write_f64(out, c.in);
    EXPECT_EQ(out, c.out);
    // Whatever the form, a JSON reader gets the same double back.
    if (std::isfinite(c.in)) {
      // Only finite inputs are parsed back, since "null" holds no double to compare. EXPECT_EQ on
      // doubles is exact, so each shortest form must read back to the identical value; -0.0
      // compares equal to 0.0, so its sign is checked only by the text comparison above.
      EXPECT_EQ(Json::parse(out).get<double>(), c.in) << out;
    }
  }
}

// ---------------------------------------------------------------------------
// Compact form

TEST(CompactForm, DefaultSettingsInDeclarationOrder) {
  EXPECT_EQ(json::to_compact(AppSettings::default_()),
            R"({"locale":"auto","launchAtLogin":false,"pollIntervalMs":1000,)"
            R"("tray":{"showIcon":true,"showAppIcon":true,"metrics":["macCharge","fanRpm"],)"
            "\"separator\":\" \u00B7 \","
            R"("fontFamily":"system","fontSizePt":0,"batteryIconSizePt":18,)"
            R"("batteryDigitSizePt":0,"batteryDigitColor":"auto","showBatteryPercent":true,)"
            R"("temperatureUnit":"celsius"},)"
            R"("checkUpdatesOnLaunch":false,"design":"glass","appearance":"system",)"
            R"("accentColor":"#3d6b8a","softGlass":true,"fanModes":{},)"
            R"("popup":{"widgets":["cpuTemp","gpuTemp","fanRpm","macCharge","macHealth","deviceCharge"],)"
            R"("order":["cpuTemp","gpuTemp","fanRpm","macCharge","macHealth","deviceCharge"],)"
            R"("hidden":[],"sizes":{},"spans":{},)"
            R"("groups":{"cpuTemp":"sensors","fanRpm":"sensors","gpuTemp":"sensors"}},)"
            R"("usageDataEnabled":true})");
}

TEST(CompactForm, SnapshotWritesNullForAbsentValuesAndKeepsEveryKey) {
  // A default HostSnapshot: each optional field is still written, as null, rather than dropped.
  // Integer byte counts print without a fraction, while double fields such as cpuLoad.percent
  // print 0.0.
  HostSnapshot h;
  h.hostname = "h";
  h.model = "m";
  h.modelId = "i";
  // NaN in a plain double field follows the write_f64 rule and becomes null, which is why
  // memory.percent is null while storage.percent prints 0.0.
  h.memory.percent = std::numeric_limits<double>::quiet_NaN();  // present but not finite
  EXPECT_EQ(
      json::to_compact(h),
      R"({"hostname":"h","model":"m","modelId":"i",)"
      R"("battery":{"chargePercent":null,"chargeMah":null,"fullChargeCapacityMah":null,)"
      R"("designCapacityMah":null,"healthPercent":null,"cycleCount":null,"temperatureC":null,)"
      R"("isCharging":false,"isConnected":false,"externalConnected":false,"wattageMw":null,)"
      R"("voltageMv":null,"amperageMa":null,"adapterName":null,"adapterManufacturer":null,)"
      R"("adapterDescription":null,"adapterWatts":null,"adapterVoltageMv":null,)"
      R"("adapterCurrentMa":null,"adapterPowerW":null,"systemPowerW":null,)"
      R"("timeToFullMin":null,"timeToEmptyMin":null,"manufactureDate":null,)"
      R"("leftPercent":null,"rightPercent":null,"casePercent":null,"leftIsCharging":null,)"
      R"("rightIsCharging":null,"caseIsCharging":null},)"
      R"("fans":[],"temperatures":[],"cpuLoad":{"percent":0.0},"gpuLoad":null,)"
      R"("memory":{"usedBytes":0,"totalBytes":0,"percent":null},)"
      R"("storage":{"usedBytes":0,"totalBytes":0,"percent":0.0,"name":null},)"
      R"("network":{"downBps":0.0,"upBps":0.0}})");
}

TEST(CompactForm, DevicesAndFans) {
  const SystemSnapshot s = sample_snapshot();
  EXPECT_EQ(json::to_compact(s.host.fans),
            R"([{"id":0,"name":"Left","currentRpm":2317,"minRpm":1200,"maxRpm":6000,)"
            R"("targetRpm":2300,"mode":"auto"},)"
            R"({"id":1,"name":"Right","currentRpm":0,"minRpm":1200,"maxRpm":6000,)"
            R"("targetRpm":null,"mode":"manual"}])");
  // The phone leaves model and battery unset, so both keys are present with null.
  EXPECT_EQ(json::to_compact(s.devices[1]),
            R"({"id":"usb:00008110-000A1B2C3D4E5F60","name":"Phone","kind":"iphone",)"
            R"("model":null,"connection":"usb","battery":null,)"
            R"("lastSeen":"2026-01-02T03:04:05+00:00"})");
  std::string out = "[";  // serialize appends to what the buffer holds
  json::serialize(out, s.host.temperatures[0]);
  // The leading "[" is still in front of the object, which shows that serialize appended to the
  // buffer.
  EXPECT_EQ(out, R"([{"key":"Tp09","name":"CPU Performance Core 1","group":"CPU","celsius":48.3})");
}

// fanModes is keyed by uint32_t, so compact output follows the std::map's numeric order 1, 2, 9,
// 10, with each id written as quoted decimal text. String keys follow byte order, which puts
// uppercase "B" before "a".
TEST(CompactForm, FanIdsInNumericOrderAndStoredKeysInByteOrder) {
  AppSettings s = AppSettings::default_();
  s.fanModes = {{10, FanControlPref::FullPower}, {2, FanControlPref::Auto},
                {9, FanControlPref::Auto}, {1, FanControlPref::FullPower}};
  s.popup.sizes = {{"b", "wide"}, {"B", "tall"}, {"a", "x"}};
  const std::string compact = json::to_compact(s);
  EXPECT_NE(compact.find(R"("fanModes":{"1":"fullPower","2":"auto","9":"auto","10":"fullPower"})"),
            std::string::npos)
      << compact;
  EXPECT_NE(compact.find(R"("sizes":{"B":"tall","a":"x","b":"wide"})"), std::string::npos);

  // to_stored yields an nlohmann::json whose default object type sorts keys as strings. The same
  // fan ids therefore come out as "1", "10", "2", "9", and the keys of every object, including the
  // top level, are alphabetical. MinimalStoredObjectReadsAsDefault shows that this form reads back
  // to the same record.
  EXPECT_EQ(
      json::to_stored(s).dump(),
      R"({"accentColor":"#3d6b8a","appearance":"system","checkUpdatesOnLaunch":false,)"
      R"("design":"glass","fanModes":{"1":"fullPower","10":"fullPower","2":"auto","9":"auto"},)"
      R"("launchAtLogin":false,"locale":"auto","pollIntervalMs":1000,)"
      R"("popup":{"groups":{"cpuTemp":"sensors","fanRpm":"sensors","gpuTemp":"sensors"},)"
      R"("hidden":[],"order":["cpuTemp","gpuTemp","fanRpm","macCharge","macHealth","deviceCharge"],)"
      R"("sizes":{"B":"tall","a":"x","b":"wide"},"spans":{},)"
      R"("widgets":["cpuTemp","gpuTemp","fanRpm","macCharge","macHealth","deviceCharge"]},)"
      R"("softGlass":true,)"
      R"("tray":{"batteryDigitColor":"auto","batteryDigitSizePt":0,"batteryIconSizePt":18,)"
      R"("fontFamily":"system","fontSizePt":0,"metrics":["macCharge","fanRpm"],)"
      "\"separator\":\" \u00B7 \","
      R"("showAppIcon":true,"showBatteryPercent":true,"showIcon":true,)"
      R"("temperatureUnit":"celsius"},"usageDataEnabled":true})");
}

// ---------------------------------------------------------------------------
// Readers

namespace {

// A settings object as the settings file holds it, with non-default values
// where a fallback could otherwise hide a fault.
Json base_settings() {
  // Every value differs from its default, so a field that the reader skipped or filled from a
  // default would show up as a mismatch.
  return Json::parse(R"({
    "locale": "tr", "launchAtLogin": true, "pollIntervalMs": 2500,
    "tray": {"showIcon": false, "showAppIcon": false, "metrics": ["cpuTemp"],
             "separator": "|", "fontFamily": "Menlo", "fontSizePt": 13,
             "batteryIconSizePt": 20, "batteryDigitSizePt": 9,
             "batteryDigitColor": "dark", "showBatteryPercent": false,
             "temperatureUnit": "fahrenheit"},
    "checkUpdatesOnLaunch": true, "design": "soft", "appearance": "dark",
    "accentColor": "#112233", "softGlass": false, "fanModes": {"1": "fullPower"},
    "popup": {"widgets": ["memory"], "order": ["memory", "network"], "hidden": ["network"],
              "sizes": {"memory": "wide"}, "spans": {"memory": "2"}, "groups": {}},
    "usageDataEnabled": false})");
}

struct Edit {
  // JSON Pointer path, for example "/tray/metrics" or "/fans/0/mode".
  const char* pointer;
  const char* value;  // JSON text; nullptr removes the key
};

// A popup as a reader builds it from an object holding only "widgets".
PopupSettings popup_with_widgets(std::vector<TrayMetric> widgets) {
  PopupSettings p;
  p.widgets = std::move(widgets);
  return p;
}

// Applies edits in order to a copy. A value replaces or creates the key at the pointer. A null
// value erases the last path token from its parent object, so an edit can only remove keys whose
// parent is still present at that point.
Json edited(Json j, std::initializer_list<Edit> edits) {
  for (const auto& e : edits) {
    Json::json_pointer p(e.pointer);
    if (e.value) {
      j[p] = Json::parse(e.value);
    } else {
      // For "/tray" the parent pointer is the root and back() is "tray".
      j[p.parent_pointer()].erase(p.back());
    }
  }
  return j;
}

}  // namespace

TEST(ReadSettings, RejectsWithExactTexts) {
  struct Case {
    std::initializer_list<Edit> edits;
    std::string error;
  };
  // The full variant list, in declaration order, is shared by every design case that names an
  // unknown variant.
  const std::string designs =
      "expected one of `glass`, `densePro`, `refined`, `soft`, `pulse`";
  // Float text such as 1e3 is reported in the same normalized form write_f64 gives, 1000.0,
  // because the parser already holds it as a double. An enumeration accepts only a string or a
  // single-key object whose value is null. Fan-id keys must be decimal text: a malformed number
  // gives "invalid number", while text with no number or with trailing characters gets the quotes
  // message. Missing required keys are reported in declaration order, so removing both tray and
  // locale names locale. The last case shows a value error is reported even when a required key is
  // also missing.
  const Case cases[] = {
      // numbers in an unsigned field
      {{{"/pollIntervalMs", "1000.0"}}, "invalid type: floating point `1000.0`, expected u64"},
      {{{"/pollIntervalMs", "1e3"}}, "invalid type: floating point `1000.0`, expected u64"},
      {{{"/pollIntervalMs", "-5"}}, "invalid value: integer `-5`, expected u64"},
      {{{"/pollIntervalMs", R"("1000")"}}, R"(invalid type: string "1000", expected u64)"},
      {{{"/tray/fontSizePt", "-1"}}, "invalid value: integer `-1`, expected u32"},
      {{{"/tray/fontSizePt", "4294967296"}}, "invalid value: integer `4294967296`, expected u32"},
      {{{"/tray/batteryIconSizePt", "18.5"}}, "invalid type: floating point `18.5`, expected u32"},
      // other kinds
      {{{"/launchAtLogin", R"("yes")"}}, R"(invalid type: string "yes", expected a boolean)"},
      {{{"/softGlass", "null"}}, "invalid type: null, expected a boolean"},
      {{{"/accentColor", "5"}}, "invalid type: integer `5`, expected a string"},
      {{{"/tray/metrics", R"("macCharge")"}},
       R"(invalid type: string "macCharge", expected a sequence)"},
      {{{"/popup/sizes", "[]"}}, "invalid type: sequence, expected a map"},
      {{{"/popup/sizes", R"({"memory": 1})"}}, "invalid type: integer `1`, expected a string"},
      {{{"/tray", "null"}}, "invalid type: null, expected struct TraySettings"},
      {{{"/popup", "false"}}, "invalid type: boolean `false`, expected struct PopupSettings"},
      // enumerations
      {{{"/design", R"("Glass")"}}, "unknown variant `Glass`, " + designs},
      {{{"/design", "null"}}, "invalid type: null, expected string or map"},
      {{{"/design", "1.5"}}, "invalid type: floating point `1.5`, expected string or map"},
      {{{"/design", R"(["glass"])"}}, "invalid type: sequence, expected string or map"},
      {{{"/design", R"({"glass": 1})"}}, "invalid type: integer `1`, expected unit"},
      {{{"/design", R"({"glass": {}})"}}, "invalid type: map, expected unit"},
      {{{"/design", R"({"Glass": null})"}}, "unknown variant `Glass`, " + designs},
      {{{"/design", "{}"}}, "invalid value: map, expected map with a single key"},
      {{{"/design", R"({"glass": null, "soft": null})"}},
       "invalid value: map, expected map with a single key"},
      {{{"/tray/temperatureUnit", R"("kelvin")"}},
       "unknown variant `kelvin`, expected `celsius` or `fahrenheit`"},
      {{{"/popup/widgets", R"(["cpuTemp", true])"}},
       "invalid type: boolean `true`, expected string or map"},
      // fan-id keys and values
      {{{"/fanModes", "[]"}}, "invalid type: sequence, expected a map"},
      {{{"/fanModes", R"({"x": "auto"})"}}, "invalid value: expected key to be a number in quotes"},
      {{{"/fanModes", R"({"": "auto"})"}}, "invalid value: expected key to be a number in quotes"},
      {{{"/fanModes", R"({" 1": "auto"})"}}, "invalid value: expected key to be a number in quotes"},
      {{{"/fanModes", R"({"1x": "auto"})"}}, "invalid value: expected key to be a number in quotes"},
      {{{"/fanModes", R"({"01": "auto"})"}}, "invalid number"},
      {{{"/fanModes", R"({"-": "auto"})"}}, "invalid number"},
      {{{"/fanModes", R"({"1.": "auto"})"}}, "invalid number"},
      {{{"/fanModes", R"({"-1": "auto"})"}}, "invalid value: integer `-1`, expected u32"},
      {{{"/fanModes", R"({"4294967296": "auto"})"}},
       "invalid value: integer `4294967296`, expected u32"},
      {{{"/fanModes", R"({"1.5": "auto"})"}}, "invalid type: floating point `1.5`, expected u32"},
      {{{"/fanModes", R"({"2e0": "auto"})"}}, "invalid type: floating point `2.0`, expected u32"},
      {{{"/fanModes", R"({"2": "manual"})"}},
       "unknown variant `manual`, expected `auto` or `fullPower`"},
      // missing keys: required ones in declaration order, nested ones fail the whole read
      {{{"/tray", nullptr}, {"/locale", nullptr}}, "missing field `locale`"},
      {{{"/launchAtLogin", nullptr}}, "missing field `launchAtLogin`"},
      {{{"/pollIntervalMs", nullptr}}, "missing field `pollIntervalMs`"},
      {{{"/tray", nullptr}}, "missing field `tray`"},
      {{{"/checkUpdatesOnLaunch", nullptr}}, "missing field `checkUpdatesOnLaunch`"},
      {{{"/tray/showIcon", nullptr}}, "missing field `showIcon`"},
      {{{"/tray/metrics", nullptr}}, "missing field `metrics`"},
      {{{"/tray/separator", nullptr}}, "missing field `separator`"},
      // a value error wins over a missing key
      {{{"/locale", nullptr}, {"/design", "7"}}, "invalid type: integer `7`, expected string or map"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy of the base, so edits never carry over between cases, and the
    // failure message prints the edited input.
    const Json in = edited(base_settings(), c.edits);
    auto r = json::deserialize<AppSettings>(in);
    ASSERT_FALSE(r.ok()) << in.dump();
    EXPECT_EQ(r.error(), c.error) << in.dump();
  }
}

TEST(ReadSettings, AcceptsAndFillsAbsentKeys) {
  // Writing the read record back out and parsing it must reproduce the base object; a key that was
  // skipped would come back with its default and break the equality.
  AppSettings base = *json::deserialize<AppSettings>(base_settings());
  EXPECT_EQ(Json::parse(json::to_compact(base)), base_settings()) << "every field was read";
  EXPECT_EQ(base.tray.fontFamily, "Menlo");
  EXPECT_EQ(base.fanModes, (std::map<uint32_t, FanControlPref>{{1, FanControlPref::FullPower}}));

  // Each case gives the edits plus a function that applies the expected change to a copy of the
  // base record.
  struct Case {
    const char* what;
    std::initializer_list<Edit> edits;
    void (*adjust)(AppSettings&);  // expected difference from the base
  };
  // Readers check the type only, not the range, so 50 ms and a 100 pt icon are kept as given.
  // Unknown keys are ignored at any depth. A missing popup takes PopupSettings::default_(), but a
  // present popup object fills its missing keys from a plain PopupSettings, and an empty one still
  // gets the default widget list. Duplicate widgets are kept. Fan ids 0 and 4294967295 mark both
  // ends of the u32 range, and an enum value inside the map may use the single-key object form.
  const Case cases[] = {
      {"whole u64", {{"/pollIntervalMs", "1000"}}, [](AppSettings& s) { s.pollIntervalMs = 1000; }},
      {"out-of-range values are kept",
       {{"/pollIntervalMs", "50"}, {"/tray/fontSizePt", "5"}, {"/tray/batteryIconSizePt", "100"}},
       [](AppSettings& s) {
         s.pollIntervalMs = 50;
         s.tray.fontSizePt = 5;
         s.tray.batteryIconSizePt = 100;
       }},
      {"enum as single-key object", {{"/design", R"({"pulse": null})"}},
       [](AppSettings& s) { s.design = DesignTheme::Pulse; }},
      {"unknown keys are skipped", {{"/bogus", R"({"x": [1, null]})"}, {"/tray/Design", "null"}},
       [](AppSettings&) {}},
      {"absent defaulted keys",
       {{"/design", nullptr}, {"/appearance", nullptr}, {"/accentColor", nullptr},
        {"/softGlass", nullptr}, {"/fanModes", nullptr}, {"/usageDataEnabled", nullptr}},
       [](AppSettings& s) {
         s.design = DesignTheme::Glass;
         s.appearance = AppearanceMode::System;
         s.accentColor = "#3d6b8a";
         s.softGlass = true;
         s.fanModes.clear();
         s.usageDataEnabled = true;
       }},
      {"absent popup takes the default record", {{"/popup", nullptr}},
       [](AppSettings& s) { s.popup = PopupSettings::default_(); }},
      {"popup with only widgets",
       {{"/popup", R"({"widgets": ["network", "network"]})"}},
       [](AppSettings& s) { s.popup = popup_with_widgets({TrayMetric::Network, TrayMetric::Network}); }},
      {"empty popup", {{"/popup", "{}"}},
       [](AppSettings& s) { s.popup = popup_with_widgets(PopupSettings::default_widgets()); }},
      {"tray with only required keys",
       {{"/tray", R"({"showIcon": true, "metrics": [], "separator": ""})"}},
       [](AppSettings& s) {
         s.tray = TraySettings::default_();
         s.tray.metrics = {};
         s.tray.separator = "";
       }},
      {"fan ids at the edges of u32",
       {{"/fanModes", R"({"0": "auto", "4294967295": {"fullPower": null}})"}},
       [](AppSettings& s) {
         s.fanModes = {{0, FanControlPref::Auto}, {4294967295u, FanControlPref::FullPower}};
       }},
  };
  for (const auto& c : cases) {
    auto r = json::deserialize<AppSettings>(edited(base_settings(), c.edits));
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    // The expected record starts from the base, so each case only states its own difference.
    AppSettings want = base;
    c.adjust(want);
    EXPECT_EQ(*r, want) << c.what;
  }
}

TEST(ReadSettings, MinimalStoredObjectReadsAsDefault) {
  const Json in = Json::parse(R"({"locale": "auto", "launchAtLogin": false,
    "pollIntervalMs": 1000, "checkUpdatesOnLaunch": false,
    "tray": {"showIcon": true, "metrics": ["macCharge", "fanRpm"], "separator": " \u00b7 "}})");
  auto r = json::deserialize<AppSettings>(in);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, AppSettings::default_());
  // And the stored form of the defaults reads back to the same record.
  auto back = json::deserialize<AppSettings>(json::to_stored(AppSettings::default_()));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, AppSettings::default_());
}

TEST(ReadSettings, RepeatedKeyInParsedTextKeepsLastOccurrence) {
  Json in = base_settings();
  std::string text = in.dump();
  // Inserting at index 1 places the key right after the opening brace, before the base's own
  // design key.
  text.insert(1, R"("design":"glass",)");  // earlier occurrence, overridden by "soft"
  text.insert(text.size() - 1, R"(,"design":"pulse")");
  // The parser keeps the last value of a repeated key, so the reader only ever sees "pulse" and no
  // duplicate-field error can come up at this level.
  auto r = json::deserialize<AppSettings>(Json::parse(text));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->design, DesignTheme::Pulse);
}

TEST(ReadPositional, DefaultsOnlyWhereFieldsHaveThem) {
  // Positional tray: showIcon, showAppIcon, metrics and separator in declaration order, so the
  // defaulted showAppIcon is set to false here.
  const std::string tray = R"([true, false, ["cpuLoad"], "|"])";
  struct Case {
    const char* type;
    std::string in;
    const char* error;  // nullptr: reads
  };
  // A record can also be read from an array in field order. The count in the length error is the
  // total number of fields, while the reported length is the index of the first missing required
  // field. For TraySettings, [true] reports 2 because index 1 has a default and is passed over.
  // targetRpm has no default in array form, so a FanInfo array needs all seven elements. Elements
  // are checked in order, so the float at index 2 fails before the excess length is noticed.
  const Case cases[] = {
      {"AppSettings", R"(["auto", false, 1000, )" + tray + ", false]", nullptr},
      {"AppSettings", R"(["auto", false, 1000, )" + tray + "]",
       "invalid length 4, expected struct AppSettings with 12 elements"},
      {"AppSettings",
       R"(["auto", false, 1000, )" + tray +
           R"(, false, "glass", "system", "#3d6b8a", true, {}, [], true, 0])",
       "invalid length 13, expected fewer elements in array"},
      {"AppSettings", R"(["auto", false, 1000.0, )" + tray + ", false, 1, 2, 3, 4, 5, 6, 7, 8]",
       "invalid type: floating point `1000.0`, expected u64"},
      {"TraySettings", "[true]", "invalid length 2, expected struct TraySettings with 11 elements"},
      {"TraySettings", "[]", "invalid length 0, expected struct TraySettings with 11 elements"},
      {"PopupSettings", "[]", nullptr},
      {"FanInfo", R"([0, "Left", 1, 2, 3])",
       "invalid length 5, expected struct FanInfo with 7 elements"},
      {"FanInfo", R"([0, "Left", 1, 2, 3, null])",
       "invalid length 6, expected struct FanInfo with 7 elements"},
      {"FanInfo", R"([0, "Left", 1, 2, 3, null, "manual"])", nullptr},
      {"CpuLoadInfo", "[]", "invalid length 0, expected struct CpuLoadInfo with 1 element"},
      {"CpuLoadInfo", "[1, 2]", "invalid length 2, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    const Json in = Json::parse(c.in);
    // Each record type needs its own deserialize instantiation, so the case names its type as text
    // and the branches below pick the reader.
    std::string type = c.type, error;
    if (type == "AppSettings") {
      auto r = json::deserialize<AppSettings>(in);
      if (!r.ok()) error = r.error();
      if (r.ok()) {
        // Five elements fill the required top-level fields, and the tray array sets only its first
        // four fields; everything else keeps its default.
        AppSettings want = AppSettings::default_();
        want.tray = TraySettings::default_();
        want.tray.showAppIcon = false;
        want.tray.metrics = {TrayMetric::CpuLoad};
        want.tray.separator = "|";
        EXPECT_EQ(*r, want);
      }
    } else if (type == "TraySettings") {
      auto r = json::deserialize<TraySettings>(in);
      if (!r.ok()) error = r.error();
    } else if (type == "PopupSettings") {
      auto r = json::deserialize<PopupSettings>(in);
      if (!r.ok()) error = r.error();
      if (r.ok()) {
        EXPECT_EQ(*r, popup_with_widgets(PopupSettings::default_widgets()));
      }
    } else if (type == "FanInfo") {
      auto r = json::deserialize<FanInfo>(in);
      if (!r.ok()) error = r.error();
      if (r.ok()) {
        EXPECT_EQ(*r, (FanInfo{0, "Left", 1, 2, 3, std::nullopt, FanMode::Manual}));
      }
    } else {
      auto r = json::deserialize<CpuLoadInfo>(in);
      if (!r.ok()) error = r.error();
    }
    // An empty error string stands for a successful read.
    EXPECT_EQ(error, c.error ? c.error : "") << c.type << " " << c.in;
  }
}

TEST(ReadSnapshot, RoundTripsAFullSnapshot) {
  const SystemSnapshot s = sample_snapshot();
  // Compact text of the full sample covers escaped quotes, negative integers, fractional doubles,
  // nulls and both device shapes.
  const std::string text = json::to_compact(s);
  auto r = json::deserialize<SystemSnapshot>(Json::parse(text));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, s);
  // Writing the read record again must give byte-identical text, not just an equal record.
  EXPECT_EQ(json::to_compact(*r), text);
}

TEST(ReadSnapshot, RequiredAndOptionalFields) {
  // The host object is built from the sample's own compact output, so each case changes only one
  // part of a valid input.
  Json host = Json::parse(json::to_compact(sample_snapshot().host));
  struct Case {
    const char* what;
    Json in;
    const char* error;  // nullptr: reads
  };
  auto without = [&](const char* key) {
    Json j = host;
    j.erase(key);
    return j;
  };
  auto battery = [&](const char* edits) { return edited(host, {{"/battery", edits}}); };
  // gpuLoad may be absent but fans may not. The battery must be an object, not null, and inside it
  // only the three boolean flags are required. Integer bounds are exact: -2147483648 is accepted,
  // while 2147483648 and -2147483649 are rejected with the number echoed back. A fraction in an
  // i32 field and text in an f64 field are type errors. On fans, targetRpm may be absent, while
  // mode is required and its case must match.
  const Case cases[] = {
      {"host without gpuLoad", without("gpuLoad"), nullptr},
      {"host without fans", without("fans"), "missing field `fans`"},
      {"host with null battery", battery("null"), "invalid type: null, expected struct BatteryInfo"},
      {"battery with only its flags",
       battery(R"({"isCharging": true, "isConnected": false, "externalConnected": true})"), nullptr},
      {"battery without a flag", battery(R"({"isCharging": true, "isConnected": false})"),
       "missing field `externalConnected`"},
      {"i32 at its minimum",
       battery(R"({"isCharging": true, "isConnected": true, "externalConnected": true,
                   "wattageMw": -2147483648, "chargePercent": 80})"),
       nullptr},
      {"i32 above its maximum",
       battery(R"({"isCharging": true, "isConnected": true, "externalConnected": true,
                   "wattageMw": 2147483648})"),
       "invalid value: integer `2147483648`, expected i32"},
      {"i32 below its minimum",
       battery(R"({"isCharging": true, "isConnected": true, "externalConnected": true,
                   "amperageMa": -2147483649})"),
       "invalid value: integer `-2147483649`, expected i32"},
      {"i32 with a fraction",
       battery(R"({"isCharging": true, "isConnected": true, "externalConnected": true,
                   "amperageMa": -1.5})"),
       "invalid type: floating point `-1.5`, expected i32"},
      {"f64 as text",
       battery(R"({"isCharging": true, "isConnected": true, "externalConnected": true,
                   "chargePercent": "80"})"),
       R"(invalid type: string "80", expected f64)"},
      {"fan without targetRpm", edited(host, {{"/fans/0/targetRpm", nullptr}}), nullptr},
      {"fan without mode", edited(host, {{"/fans/0/mode", nullptr}}), "missing field `mode`"},
      {"fan with wrong-case mode", edited(host, {{"/fans/0/mode", R"("Auto")"}}),
       "unknown variant `Auto`, expected `auto` or `manual`"},
  };
  for (const auto& c : cases) {
    auto r = json::deserialize<HostSnapshot>(c.in);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error ? c.error : "") << c.what;
  }

  auto h = json::deserialize<HostSnapshot>(without("gpuLoad"));
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(h->gpuLoad.has_value());
  // The integer 80 is accepted for the f64 chargePercent. The default BatteryInfo below keeps
  // isConnected false, which matches the input.
  auto b = json::deserialize<BatteryInfo>(
      Json::parse(R"({"isCharging": true, "isConnected": false, "externalConnected": true,
                      "chargePercent": 80, "wattageMw": -2147483648})"));
  ASSERT_TRUE(b.ok());
  BatteryInfo want;
  want.isCharging = true;
  want.externalConnected = true;
  want.chargePercent = 80.0;
  want.wattageMw = -2147483648;
  EXPECT_EQ(*b, want);
}

TEST(ReadSnapshot, DeviceKindsDiscoveryNeverProduces) {
  // The mac kind and local connection can still be read, and the absent model and battery become
  // empty optionals.
  auto r = json::deserialize<AppleDevice>(Json::parse(
      R"({"id": "x", "name": "Me", "kind": "mac", "connection": "local", "lastSeen": "t"})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->kind, DeviceKind::Mac);
  EXPECT_EQ(r->connection, ConnectionKind::Local);
  EXPECT_FALSE(r->model.has_value());
  EXPECT_FALSE(r->battery.has_value());
  auto bad = json::deserialize<AppleDevice>(Json::parse(
      R"({"id": "x", "name": "Me", "kind": "mac", "connection": "wifi", "lastSeen": "t"})"));
  ASSERT_FALSE(bad.ok());
  // An unknown connection lists all four accepted variants in declaration order.
  EXPECT_EQ(bad.error(),
            "unknown variant `wifi`, expected one of `local`, `usb`, `bluetooth`, `continuity`");
}

// ---------------------------------------------------------------------------
// Pieces for readers of raw JSON text

TEST(ErrorTexts, BuiltFromRawPieces) {
  // With a single allowed name, unknown_variant writes "expected `ping`" instead of "expected one
  // of".
  const std::array<std::string_view, 1> one{"ping"};
  struct Case {
    std::string got, want;
  };
  // The found helpers describe the offending value: floating(1e3) uses write_f64's form, 1000.0,
  // and integer echoes its text unchanged. struct_with_elements builds the same phrase the
  // positional readers use in their length errors.
  const Case cases[] = {
      {json::invalid_type(json::found::null_value(), "struct Request"),
       "invalid type: null, expected struct Request"},
      {json::invalid_type(json::found::boolean(false), "u32"),
       "invalid type: boolean `false`, expected u32"},
      {json::invalid_value(json::found::integer("-17"), "u32"),
       "invalid value: integer `-17`, expected u32"},
      {json::invalid_type(json::found::floating(1e3), "u32"),
       "invalid type: floating point `1000.0`, expected u32"},
      {json::invalid_type(json::found::string("a \"b\""), "u32"),
       "invalid type: string \"a \"b\"\", expected u32"},
      {json::invalid_type(json::found::sequence(), "a map"), "invalid type: sequence, expected a map"},
      {json::invalid_type(json::found::map(), "a string"), "invalid type: map, expected a string"},
      {json::duplicate_field("cmd"), "duplicate field `cmd`"},
      {json::missing_field("ok"), "missing field `ok`"},
      {json::invalid_length(1, json::struct_with_elements("Response", 2)),
       "invalid length 1, expected struct Response with 2 elements"},
      {json::unknown_variant("pong", one), "unknown variant `pong`, expected `ping`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// scan_number reports how many bytes form the number and stops at the first byte that cannot
// continue it, so "42," gives 2. Non-negative integers that fit in u64 are Unsigned and negatives
// that fit in i64 are Signed. Anything with a fraction or exponent is Float, and so is anything
// past those limits: 2^64 and -2^63-1 become Float. Underflow such as 1e-400 scans as 0 with no
// error, while overflow is "number out of range". Leading zeros, a plus sign, a bare fraction and
// missing digits are all "invalid number".
TEST(ScanNumber, ClassifiesLikeAJsonReader) {
  using K = json::Number::Kind;
  struct Case {
    std::string_view text;
    size_t len;
    K kind;
    double value;       // compared through the kind's field
    const char* error;  // nullptr: scans
  };
  const Case cases[] = {
      {"0", 1, K::Unsigned, 0, nullptr},
      {"42,", 2, K::Unsigned, 42, nullptr},
      {"-7}", 2, K::Signed, -7, nullptr},
      {"18446744073709551615", 20, K::Unsigned, 18446744073709551615.0, nullptr},
      {"18446744073709551616", 20, K::Float, 18446744073709551616.0, nullptr},
      {"-9223372036854775809", 20, K::Float, -9223372036854775809.0, nullptr},
      {"1.25e2 ", 6, K::Float, 125, nullptr},
      {"1E-2", 4, K::Float, 0.01, nullptr},
      {"1e-400", 6, K::Float, 0, nullptr},
      {"1e400", 0, K::Float, 0, "number out of range"},
      {"00", 0, K::Float, 0, "invalid number"},
      {"-01", 0, K::Float, 0, "invalid number"},
      {"+1", 0, K::Float, 0, "invalid number"},
      {".5", 0, K::Float, 0, "invalid number"},
      {"1.e3", 0, K::Float, 0, "invalid number"},
      {"1e", 0, K::Float, 0, "invalid number"},
      {"", 0, K::Float, 0, "invalid number"},
  };
  for (const auto& c : cases) {
    json::Number n;
    size_t len = 0;
    std::string err;
    const bool ok = json::scan_number(c.text, len, n, err);
    if (c.error) {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_EQ(err, c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(ok) << c.text << ": " << err;
    EXPECT_EQ(len, c.len) << c.text;
    ASSERT_EQ(n.kind, c.kind) << c.text;
    // The value is read through the field the kind selects and converted to double. At 2^64 the
    // conversion rounds, so the u64 maximum case is pinned by its kind and length more strictly
    // than by its value.
    const double got = n.kind == K::Unsigned ? static_cast<double>(n.u)
                       : n.kind == K::Signed ? static_cast<double>(n.i)
                                             : n.f;
    EXPECT_EQ(got, c.value) << c.text;
  }
}
