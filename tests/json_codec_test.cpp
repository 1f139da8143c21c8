#include "json_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models_json.h"

using namespace orvanite;
using namespace orvanite::models;
using Json = nlohmann::json;

namespace {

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
  s.host.fans = {{0, "Left", 2317, 1200, 6000, 2300, FanMode::Auto},
                 {1, "Right", 0, 1200, 6000, std::nullopt, FanMode::Manual}};
  s.host.temperatures = {{"Tp09", "CPU Performance Core 1", "CPU", 48.3},
                         {"GPU_AVG", "GPU", "GPU", 40.0}};
  s.host.cpuLoad.percent = 12.25;
  s.host.gpuLoad = GpuLoadInfo{3.0};
  s.host.memory = {17179869184ULL, 34359738368ULL, 50.0};
  s.host.storage = {245000000000ULL, 994662584320ULL, 24.63, std::nullopt};
  s.host.network = {1536.5, 0.0};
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
  HostSnapshot h;
  h.hostname = "h";
  h.model = "m";
  h.modelId = "i";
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
  EXPECT_EQ(json::to_compact(s.devices[1]),
            R"({"id":"usb:00008110-000A1B2C3D4E5F60","name":"Phone","kind":"iphone",)"
            R"("model":null,"connection":"usb","battery":null,)"
            R"("lastSeen":"2026-01-02T03:04:05+00:00"})");
  std::string out = "[";  // serialize appends to what the buffer holds
  json::serialize(out, s.host.temperatures[0]);
  EXPECT_EQ(out, R"([{"key":"Tp09","name":"CPU Performance Core 1","group":"CPU","celsius":48.3})");
}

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
