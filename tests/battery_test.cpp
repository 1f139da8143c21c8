/*
 * Tests battery_from_dict, which turns a power-source property dictionary into a BatteryInfo. Its
 * inputs are small XML dictionaries built in place, binary lists with chosen UTF-16 text, and a
 * laptop's dictionary from the fixtures. The last tests go through read_mac_battery against the
 * simulated service of SimEnv, where a profile or a battery.plist written to the state directory
 * supplies the dictionary. Expected records are compared whole, so every field a case leaves out
 * must keep its default.
 */
#include "platform/macos/battery.h"

// Expected records name only the fields a case sets; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "json_codec.h"
#include "models_json.h"
#include "platform/macos/battery_iokit.h"
#include "platform/sim/events.h"
#include "sim_env.h"
#include "utf16_plist.h"

using namespace orvanite::platform::macos;
using orvanite::models::BatteryInfo;
using orvanite::testing::SimEnv;
using orvanite::testing::binary_plist_with_text;
using orvanite::testing::plist_document;

namespace orvanite::models {
// GoogleTest finds PrintTo by argument-dependent lookup, so it must sit in BatteryInfo's
// namespace; failures then print the record as compact JSON.
void PrintTo(const BatteryInfo& b, std::ostream* os) { *os << orvanite::json::to_compact(b); }
}  // namespace orvanite::models

namespace {

PlistPtr parse_dict(const std::string& body) {
  // Callers pass only the entries; the XML declaration and the plist and dict wrappers are added
  // here.
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  // A body that does not parse is reported with its text, and a null PlistPtr is still returned.
  EXPECT_NE(root, nullptr) << body;
  return PlistPtr(root);
}

std::string read_file(const std::string& path) {
  // Binary mode keeps the bytes unchanged, whatever format the fixture is in.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Each case gives dictionary entries and the whole record they must produce. Health is full charge
// over design: 4800 / 5103 = 94.06 %, kept as 94.1, and 5300 / 5000 = 106 %, which is not capped.
// A raw ratio of 1000 / 4000 gives 25 %. A MaxCapacity of 100 marks CurrentCapacity as a percent,
// clamped so that 140 gives 100. Larger capacities such as 5000 and 2500 are read as mAh and give
// no percent. A design capacity of 100 counts as none.
TEST(Battery, FieldRules) {
  struct Case {
    // Printed with each failure to point at the case.
    const char* name;
    // Only the dictionary entries; parse_dict adds the surrounding XML.
    std::string dict;
    // Voltage times current gives 12600 mV × -1234 mA = -15548.4 mW, expected as -15548. A
    // positive current marks charging even when IsCharging says false. A temperature of 3105 reads
    // as 31.05 °C, and a real cycle count of 12.9 is truncated to 12. TimeRemaining fills an
    // estimate only when none is present, so it is not used next to AvgTimeToEmpty 65535. A time
    // of 6000 minutes is dropped, while 5999 is kept.
    BatteryInfo want;
  } cases[] = {
      {"percent capacities with raw mAh",
       "<key>MaxCapacity</key><integer>100</integer><key>CurrentCapacity</key><integer>87</integer>"
       "<key>AppleRawCurrentCapacity</key><integer>4321</integer><key>AppleRawMaxCapacity</key><integer>4800</integer>"
       "<key>DesignCapacity</key><integer>5103</integer>",
       {.chargePercent = 87.0, .chargeMah = 4321, .fullChargeCapacityMah = 4800, .designCapacityMah = 5103,
        .healthPercent = 94.1, .isConnected = true}},
      {"mAh capacities without raw keys or state of charge",
       "<key>MaxCapacity</key><integer>5000</integer><key>CurrentCapacity</key><integer>2500</integer>",
       {.chargeMah = 2500, .fullChargeCapacityMah = 5000, .isConnected = true}},
      {"fully charged wins",
       "<key>FullyCharged</key><true/><key>MaxCapacity</key><integer>100</integer><key>CurrentCapacity</key><integer>40</integer>",
       {.chargePercent = 100.0, .isConnected = true}},
      {"current above 100 percent is clamped",
       "<key>MaxCapacity</key><integer>100</integer><key>CurrentCapacity</key><integer>140</integer>",
       {.chargePercent = 100.0, .fullChargeCapacityMah = std::nullopt, .isConnected = true}},
      {"state of charge from BatteryData, clamped",
       "<key>BatteryData</key><dict><key>StateOfCharge</key><integer>130</integer><key>DesignCapacity</key><integer>4000</integer>"
       "<key>CycleCount</key><integer>12</integer></dict><key>StateOfCharge</key><integer>50</integer>",
       {.chargePercent = 100.0, .designCapacityMah = 4000, .cycleCount = 12, .isConnected = true}},
      {"raw ratio when nothing else",
       "<key>AppleRawCurrentCapacity</key><integer>1000</integer><key>AppleRawMaxCapacity</key><integer>4000</integer>",
       {.chargePercent = 25.0, .chargeMah = 1000, .fullChargeCapacityMah = 4000, .isConnected = true}},
      {"raw maximum beats nominal",
       "<key>NominalChargeCapacity</key><integer>5200</integer><key>AppleRawMaxCapacity</key><integer>4800</integer>",
       {.fullChargeCapacityMah = 4800, .isConnected = true}},
      {"nominal without raw maximum",
       "<key>NominalChargeCapacity</key><integer>5200</integer><key>MaxCapacity</key><integer>5000</integer>",
       {.fullChargeCapacityMah = 5200, .isConnected = true}},
      {"design of 100 is no design",
       "<key>DesignCapacity</key><integer>100</integer><key>AppleRawMaxCapacity</key><integer>4800</integer>",
       {.fullChargeCapacityMah = 4800, .isConnected = true}},
      {"health above 100",
       "<key>DesignCapacity</key><integer>5000</integer><key>AppleRawMaxCapacity</key><integer>5300</integer>",
       {.fullChargeCapacityMah = 5300, .designCapacityMah = 5000, .healthPercent = 106.0, .isConnected = true}},
      {"positive current means charging",
       "<key>IsCharging</key><false/><key>InstantAmperage</key><integer>1500</integer>",
       {.isCharging = true, .isConnected = true, .amperageMa = 1500}},
      {"negative current, no flag",
       "<key>Amperage</key><integer>-800</integer><key>AvgTimeToEmpty</key><integer>0</integer>",
       {.isConnected = true, .amperageMa = -800}},
      {"wattage from voltage and current",
       "<key>Voltage</key><integer>12600</integer><key>InstantAmperage</key><integer>-1234</integer>"
       "<key>PowerTelemetryData</key><dict><key>BatteryPower</key><integer>999</integer></dict>",
       {.isConnected = true, .wattageMw = -15548, .voltageMv = 12600, .amperageMa = -1234}},
      {"telemetry fallbacks",
       "<key>AppleRawBatteryVoltage</key><integer>12000</integer><key>PowerTelemetryData</key><dict>"
       "<key>BatteryPower</key><integer>-7000</integer><key>SystemPowerIn</key><integer>61234</integer>"
       "<key>SystemLoad</key><integer>25812</integer></dict>",
       {.isConnected = true, .wattageMw = -7000, .voltageMv = 12000, .adapterPowerW = 61.234, .systemPowerW = 25.812}},
      {"BatteryData watts win; reals are kept",
       "<key>BatteryData</key><dict><key>AdapterPower</key><real>61.5</real><key>SystemPower</key><integer>12</integer></dict>"
       "<key>PowerTelemetryData</key><dict><key>SystemPowerIn</key><integer>1000</integer></dict>",
       {.isConnected = true, .adapterPowerW = 61.5, .systemPowerW = 12.0}},
      {"integer watts beyond any adapter are float bits; infinite bits stay integers",
       "<key>BatteryData</key><dict><key>AdapterPower</key><integer>1062165617</integer>"
       "<key>SystemPower</key><integer>2139095040</integer></dict>",
       {.isConnected = true, .adapterPowerW = 0.8100042939186096, .systemPowerW = 2139095040.0}},
      {"reals are truncated, temperature in hundredths",
       "<key>CycleCount</key><real>12.9</real><key>Temperature</key><integer>3105</integer>",
       {.cycleCount = 12, .temperatureC = 31.05, .isConnected = true}},
      {"time estimate present but out of range: no fallback",
       "<key>AvgTimeToEmpty</key><integer>65535</integer><key>TimeRemaining</key><integer>240</integer>",
       {.isConnected = true}},
      {"time to empty falls back when discharging",
       "<key>TimeRemaining</key><integer>240</integer>",
       {.isConnected = true, .timeToEmptyMin = 240}},
      {"time to full falls back when charging",
       "<key>IsCharging</key><string> YES </string><key>TimeRemaining</key><integer>5999</integer>",
       {.isCharging = true, .isConnected = true, .timeToFullMin = 5999}},
      {"time of 6000 minutes is dropped",
       "<key>IsCharging</key><true/><key>AvgTimeToFull</key><integer>6000</integer>",
       {.isCharging = true, .isConnected = true}},
      {"flags from text and integers",
       "<key>ExternalConnected</key><string>yes</string><key>BatteryInstalled</key><integer>0</integer>",
       {.isConnected = false, .externalConnected = true}},
      {"unreadable installed flag counts as installed",
       "<key>BatteryInstalled</key><string>maybe</string><key>ExternalConnected</key><string></string>",
       {.isConnected = true}},
  };
  // Each dictionary is parsed fresh and the whole record is compared, so an extra or missing field
  // fails the case. Telemetry SystemPowerIn 61234 and SystemLoad 25812 appear as 61.234 W and
  // 25.812 W, and BatteryData watts win over telemetry. Per the case names, integer watts too
  // large for any adapter are read as float bits, and a value whose bits would not be a finite
  // number stays an integer.
  for (const auto& c : cases) {
    auto dict = parse_dict(c.dict);
    EXPECT_EQ(battery_from_dict(dict.get()), c.want) << c.name;
  }
}

// Checks the adapter name and wattage only. The name comes first from a Name or name entry, then
// from the maker joined with a description or the watts, and last from a label built from the
// watts and the kind of adapter.
TEST(Battery, AdapterChoiceAndName) {
  struct Case {
    const char* name;
    std::string dict;
    // nullopt when nothing in the details yields a name.
    std::optional<std::string> adapter_name;
    std::optional<double> watts;
  } cases[] = {
      {"wireless", "<key>AdapterDetails</key><dict><key>Watts</key><integer>96</integer><key>IsWireless</key><true/></dict>",
       "MagSafe 96W", 96},
      {"USB PD menu", "<key>AdapterDetails</key><dict><key>Watts</key><integer>96</integer><key>UsbHvcMenu</key><array/></dict>",
       "USB-C PD 96W", 96},
      {"USB PD family code (unsigned 64-bit pattern)",
       "<key>AdapterDetails</key><dict><key>Watts</key><integer>96</integer>"
       "<key>FamilyCode</key><integer>18446744073172697098</integer></dict>",
       "USB-C PD 96W", 96},
      {"other family", "<key>AdapterDetails</key><dict><key>Watts</key><integer>96</integer><key>FamilyCode</key><integer>3758112778</integer>"
                       "<key>IsWireless</key><false/></dict>",
       "USB-C PD 96W", 96},  // 0xE000400A
      {"plain", "<key>AdapterDetails</key><dict><key>Watts</key><integer>96</integer><key>FamilyCode</key><integer>1</integer></dict>",
       "Power adapter 96W", 96},
      {"name wins; blank name skipped",
       "<key>AdapterDetails</key><dict><key>Name</key><string>   </string><key>name</key><string> Brick </string>"
       "<key>Manufacturer</key><string>Acme</string></dict>",
       "Brick", std::nullopt},
      {"no-break spaces around the name are trimmed",
       "<key>AdapterDetails</key><dict><key>Name</key><string>\u00A0Brick\u00A0</string></dict>", "Brick", std::nullopt},
      {"a name of ideographic spaces is blank",
       "<key>AdapterDetails</key><dict><key>Name</key><string>\u3000\u3000</string><key>name</key><string>Brick</string></dict>",
       "Brick", std::nullopt},
      {"maker and description, trimmed",
       "<key>AdapterDetails</key><dict><key>Manufacturer</key><string>  Apple Inc.  </string>"
       "<key>Description</key><integer>5</integer><key>ModelName</key><string>pd charger</string>"
       "<key>Watts</key><integer>30</integer></dict>",
       "Apple Inc. pd charger", 30},
      {"maker and watts", "<key>AdapterDetails</key><dict><key>manufacturer</key><string>Acme</string><key>Watts</key><integer>45</integer></dict>",
       "Acme 45W", 45},
      {"maker alone", "<key>AdapterDetails</key><dict><key>Manufacturer</key><string>Acme</string></dict>", "Acme", std::nullopt},
      {"description alone", "<key>AdapterDetails</key><dict><key>DescriptionString</key><string>pd charger</string></dict>",
       "pd charger", std::nullopt},
      {"nothing to name", "<key>AdapterDetails</key><dict><key>Current</key><integer>3000</integer></dict>", std::nullopt, std::nullopt},
      {"empty details fall back to the raw list at the best index",
       "<key>AdapterDetails</key><dict/><key>BestAdapterIndex</key><integer>1</integer>"
       "<key>AppleRawAdapterDetails</key><array><dict><key>Watts</key><integer>30</integer></dict>"
       "<dict><key>Watts</key><integer>60</integer></dict></array>",
       "Power adapter 60W", 60},
      {"index past the end takes the first",
       "<key>BestAdapterIndex</key><integer>3</integer><key>AppleRawAdapterDetails</key><array>"
       "<dict><key>Watts</key><integer>30</integer></dict></array>",
       "Power adapter 30W", 30},
      {"negative index takes the first",
       "<key>BestAdapterIndex</key><integer>-2</integer><key>AppleRawAdapterDetails</key><array>"
       "<dict><key>Watts</key><integer>30</integer></dict><dict><key>Watts</key><integer>60</integer></dict></array>",
       "Power adapter 30W", 30},
      {"empty raw list", "<key>AppleRawAdapterDetails</key><array/>", std::nullopt, std::nullopt},
      {"raw element not a dictionary", "<key>AppleRawAdapterDetails</key><array><string>x</string></array>", std::nullopt, std::nullopt},
  };
  // Blank names are skipped after trimming with the Unicode white-space rules, including names
  // made only of no-break or ideographic spaces. When AdapterDetails is empty,
  // AppleRawAdapterDetails is read at BestAdapterIndex, and an index past the end or below zero
  // takes the first element. An empty list, or an element that is not a dictionary, yields neither
  // name nor watts.
  for (const auto& c : cases) {
    auto dict = parse_dict(c.dict);
    auto b = battery_from_dict(dict.get());
    EXPECT_EQ(b.adapterName, c.adapter_name) << c.name;
    EXPECT_EQ(b.adapterWatts, c.watts) << c.name;
  }
}

// AdapterVoltage is taken over Voltage, and with nothing else to name the adapter, the Model text
// serves as both description and name.
TEST(Battery, AdapterElectricalFields) {
  auto dict = parse_dict(
      "<key>AdapterDetails</key><dict><key>AdapterVoltage</key><integer>15000</integer><key>Voltage</key><integer>20000</integer>"
      "<key>Amperage</key><integer>3000</integer><key>Model</key><string>0x7019</string></dict>");
  auto b = battery_from_dict(dict.get());
  EXPECT_EQ(b.adapterVoltageMv, 15000u);
  EXPECT_EQ(b.adapterCurrentMa, 3000u);
  EXPECT_EQ(b.adapterDescription, "0x7019");
  EXPECT_EQ(b.adapterName, "0x7019");
}

// bool_key accepts true and false, integers (0 is false, any other is true) and trimmed texts. As
// TRUE, No and YES show, letter case does not matter, and 1 counts as true. Text "on", blank text,
// a real and a missing key give nothing.
TEST(Battery, BoolKeyAndFirstString) {
  auto dict = parse_dict(
      "<key>t</key><true/><key>f</key><false/><key>i0</key><integer>0</integer><key>i2</key><integer>2</integer>"
      "<key>s1</key><string> TRUE </string><key>s2</key><string>No</string><key>s3</key><string>1</string>"
      "<key>s4</key><string>on</string><key>s5</key><string>  </string><key>r</key><real>1.0</real>"
      "<key>blank</key><string> </string><key>num</key><integer>7</integer><key>txt</key><string>\tHi there\n</string>"
      "<key>s6</key><string>\u00A0yes</string><key>s7</key><string>no\u3000</string><key>s8</key><string>\u2003</string>");
  std::pair<const char*, std::optional<bool>> bools[] = {
      {"t", true},  {"f", false}, {"i0", false},       {"i2", true},         {"s1", true},  {"s2", false},
      {"s3", true}, {"s4", std::nullopt}, {"s5", std::nullopt}, {"r", std::nullopt}, {"missing", std::nullopt},
      {"s6", true}, {"s7", false}, {"s8", std::nullopt}};
  // U+00A0 and U+3000 next to a word are trimmed, and a text of U+2003 alone counts as blank.
  for (auto [key, want] : bools) EXPECT_EQ(bool_key(dict.get(), key), want) << key;
  // first_string returns the first listed key that holds non-blank text, trimmed; it skips missing
  // keys, blank texts and values that are not texts.
  EXPECT_EQ(first_string(dict.get(), {"missing", "blank", "num", "txt", "s1"}), "Hi there");
  EXPECT_EQ(first_string(dict.get(), {"blank", "num"}), std::nullopt);
}

// The dictionary comes as a binary list, whose texts are UTF-16: an unpaired
// surrogate reads as U+FFFD, as does a character reference to one in XML.
TEST(Battery, UnpairedSurrogatesInTextsReadAsReplacementCharacters) {
  const std::string doc = plist_document(
      "<dict><key>AdapterDetails</key><dict><key>Name</key><string>@TEXT@</string></dict></dict>");
  // binary_plist_with_text writes the UTF-16 units in place of @TEXT@ inside a binary list, and
  // parse_battery_dict reads those bytes.
  struct Case {
    const char* what;
    std::u16string units;
    std::string want;
  } cases[] = {
      {"lead before a letter", u"Brick \xD800\u00E9", "Brick \uFFFD\u00E9"},
      {"trail alone", u"\xDC00x", "\uFFFDx"},
      {"lead at the end", u"Brick \xD800", "Brick \uFFFD"},
      {"lead before a pair", u"\xD83D\xD83D\xDE00", "\uFFFD\U0001F600"},
      {"pair kept", u"\xD83D\xDE00 Brick", "\U0001F600 Brick"},
      {"long text (length stored apart)", u"A brick with a long name \xDFFF\xDFFF", "A brick with a long name \uFFFD\uFFFD"},
  };
  // In "lead before a pair" the first D83D has no trail and becomes U+FFFD, while the second joins
  // DE00 into U+1F600. The long case stores its length apart from the text's marker byte, a second
  // path through the reader.
  for (const auto& c : cases) {
    auto dict = parse_battery_dict(binary_plist_with_text(doc, c.units));
    ASSERT_TRUE(dict) << c.what;
    EXPECT_EQ(battery_from_dict(dict->get()).adapterName, c.want) << c.what;
  }

  // XML character references to a lone surrogate read the same way, and a referenced pair joins
  // into one character.
  std::pair<const char*, std::string> references[] = {{"&#xD800;x", "\uFFFDx"}, {"&#xD83D;&#xDE00;", "\U0001F600"}};
  for (const auto& [text, want] : references) {
    auto dict = parse_dict("<key>AdapterDetails</key><dict><key>Name</key><string>" + std::string(text) + "</string></dict>");
    EXPECT_EQ(battery_from_dict(dict.get()).adapterName, want) << text;
  }

  // Through the service: its binary list reaches the reader byte for byte.
  SimEnv env("no-smc");
  // The file in the state directory replaces the profile's battery, and the service passes its
  // bytes on unchanged.
  std::ofstream(env.state_dir() + "/battery.plist", std::ios::binary)
      << binary_plist_with_text(doc, u"Brick \xD800\u00E9");
  EXPECT_EQ(read_mac_battery().adapterName, "Brick \uFFFD\u00E9");
}

// A laptop's dictionary on a 30 W adapter. Health is 4349 / 4382 = 99.247 %, kept as 99.2, and the
// two power fields follow the float-bits rule from FieldRules.
TEST(Battery, RealDictionaryOfALaptopOnA30WAdapter) {
  std::string xml = read_file(std::string(ORVANITE_TEST_FIXTURES) + "/macos/battery-1.plist");
  plist_t root = nullptr;
  // plist_from_memory takes the fixture as stored, unlike the XML reader used in parse_dict.
  plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  PlistPtr dict(root);
  // ASSERT stops the test here on a null dictionary instead of passing null on.
  ASSERT_TRUE(dict);
  BatteryInfo want{
      .chargePercent = 100.0,
      .chargeMah = 4349,
      .fullChargeCapacityMah = 4349,
      .designCapacityMah = 4382,
      .healthPercent = 99.2,
      .cycleCount = 1,
      .temperatureC = 29.64,
      .isCharging = false,
      .isConnected = true,
      .externalConnected = true,
      .wattageMw = 0,
      .voltageMv = 12963,
      .amperageMa = 0,
      .adapterName = "30W USB-C Power Adapter",
      .adapterManufacturer = "Apple Inc.",
      .adapterDescription = "0x7003",
      .adapterWatts = 30.0,
      .adapterVoltageMv = 20000,
      .adapterCurrentMa = 1500,
      // This macOS stores these two as the bits of 32-bit floats in integers.
      .adapterPowerW = 0.8100042939186096,
      .systemPowerW = 0.8482416868209839,
  };
  EXPECT_EQ(battery_from_dict(dict.get()), want);
}

// Three scopes, each with its own SimEnv, so that one setup does not carry over into the next.
TEST(Battery, ReadThroughTheSimulatedService) {
  {
    SimEnv env;  // the default laptop: charging on a 96 W adapter
    auto b = read_mac_battery();
    EXPECT_TRUE(b.isCharging);
    EXPECT_TRUE(b.externalConnected);
    EXPECT_EQ(b.chargePercent, 72.0);
    EXPECT_EQ(b.adapterName, "96W USB-C Power Adapter");
    EXPECT_EQ(b.timeToFullMin, 51u);
    EXPECT_EQ(b.adapterPowerW, 61.234);
  }
  {
    SimEnv env("no-smc");  // a desktop
    // Without a battery no dictionary is read, and read_mac_battery gives the default record.
    EXPECT_FALSE(read_smart_battery_dict());
    EXPECT_EQ(read_mac_battery(), BatteryInfo{});
  }
  {
    // A battery placed in the state directory replaces the profile's, and the
    // change is announced to the battery watcher.
    SimEnv env("no-smc");
    namespace sim = orvanite::platform::sim;
    // The count is taken first, so the check below sees exactly the one post added here.
    uint64_t seen = sim::event_count(sim::SimEvent::BatteryInterest);
    std::ofstream(env.state_dir() + "/battery.plist")
        << "<plist version=\"1.0\"><dict><key>CurrentCapacity</key><integer>55</integer>"
           "<key>MaxCapacity</key><integer>100</integer></dict></plist>";
    sim::post_event(sim::SimEvent::BatteryInterest);
    EXPECT_EQ(sim::event_count(sim::SimEvent::BatteryInterest), seen + 1);
    // Only charge and presence are set; every other field keeps its default.
    EXPECT_EQ(read_mac_battery(), (BatteryInfo{.chargePercent = 55.0, .isConnected = true}));
  }
}

// The record of a dictionary read before is given again only while the
// dictionary's bytes are the same: every change reads at once.
TEST(Battery, EveryChangeOfTheDictionaryIsRead) {
  SimEnv env("no-smc");
  auto write = [&](int charge) {
    std::ofstream(env.state_dir() + "/battery.plist")
        << "<plist version=\"1.0\"><dict><key>CurrentCapacity</key><integer>" << charge
        << "</integer><key>MaxCapacity</key><integer>100</integer></dict></plist>";
  };
  // Charges 55, 55, 60, 55: identical bytes may reuse the earlier record, but a change back to an
  // older value must still be read anew.
  for (int charge : {55, 55, 60, 55}) {
    write(charge);
    EXPECT_EQ(read_mac_battery().chargePercent, double(charge));
  }
  std::filesystem::remove(env.state_dir() + "/battery.plist");
  // Once the file is gone the default record returns, so no earlier record outlives its file.
  EXPECT_EQ(read_mac_battery(), BatteryInfo{});
}
