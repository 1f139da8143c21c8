/*
 * Tests the macOS device discovery, from the smallest parsers of system_profiler Bluetooth JSON up
 * to whole discoveries run against scripted tool output. parse_percent and parse_bt_bool read
 * single members, and extract_bt_battery and parse_bt_device build on them to turn one named entry
 * into an AppleDevice or drop it. collect_bt_section and read_bt_devices walk whole sections, and
 * the name helpers feed finish_device_list, which lends Bluetooth batteries to USB devices, sorts
 * the list and removes repeated ids. Every record carries the shared timestamp TS, so expected
 * devices compare equal field by field. The discovery tests register the answers to each command
 * before calling discover_apple_devices.
 */
#include "platform/macos/devices.h"

#include <gtest/gtest.h>

#include "platform/macos/bluetooth_report.h"

#include "tool_standin.h"

using namespace orvanite::platform::macos;
using orvanite::models::AppleDevice;
using orvanite::models::BatteryInfo;
using orvanite::models::ConnectionKind;
using orvanite::models::DeviceKind;
using nlohmann::json;

namespace {

// Passed to every parser and written into every expected device, so that lastSeen compares equal.
const std::string TS = "2026-01-02T03:04:05+00:00";

// The battery a Bluetooth report yields when it has a plain level: the charge and isConnected are
// set and every other field keeps its default, so expected values start from here.
BatteryInfo bt_battery(double charge) {
  BatteryInfo b;
  b.chargePercent = charge;
  b.isConnected = true;
  return b;
}

// Fills the aggregate in member order (id, name, kind, model, connection, battery, lastSeen), and
// lastSeen is always TS; battery and model default to empty.
AppleDevice device(std::string id, std::string name, DeviceKind kind, ConnectionKind connection,
                   std::optional<BatteryInfo> battery = std::nullopt, std::optional<std::string> model = std::nullopt) {
  return AppleDevice{std::move(id), std::move(name), kind, std::move(model), connection, std::move(battery), TS};
}

// Keeps only the names in list order, so section tests check which entries were taken and in what
// order without comparing whole records.
std::vector<std::string> names(const std::vector<AppleDevice>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name);
  return out;
}

}  // namespace

// Numbers come back as they are, negatives included. In a string, the first run of at most three
// digits is taken: "1234" gives 123, "-5" gives 5 because the sign is not matched, and "12.5"
// gives 12. Strings without digits, booleans, null and arrays give nothing.
TEST(ParsePercent, NumbersAndTheFirstDigitsOfATexts) {
  struct Case {
    json value;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {85, 85},
      {85.5, 85.5},
      {-3, -3},
      {"85%", 85},
      {"1234", 123},
      {"-5", 5},
      {"12.5", 12},
      {"level 7 of 10", 7},
      {"", std::nullopt},
      {"n/a", std::nullopt},
      {"\xD9\xA8\xD9\xA5%", std::nullopt},  // Arabic-Indic 85: matches \d, is no number to parse
      {"x\xD9\xA8" "5", std::nullopt},       // the first match holds a non-ASCII digit
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({85}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_percent(&c.value), c.expected) << c.value;
  // A null pointer stands for an absent member.
  EXPECT_EQ(parse_percent(nullptr), std::nullopt);
}

// Booleans pass through and integers count as true when non-zero, but the float 1.0 gives nothing.
// The unsigned maximum gives nothing while the signed maximum gives true. Strings are trimmed and
// case-folded before matching, so " Yes\n" is true and "Not Charging " is false; unknown words,
// null, objects and arrays give nothing.
TEST(ParseBtBool, BooleansIntegersAndWords) {
  struct Case {
    json value;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {true, true},
      {false, false},
      {2, true},
      {0, false},
      {-1, true},
      {1.0, std::nullopt},
      {18446744073709551615ull, std::nullopt},
      {9223372036854775807ll, true},
      {" Yes\n", true},
      {"CHARGING", true},
      {"1", true},
      {"Not Charging ", false},
      {"no", false},
      {"0", false},
      {"", std::nullopt},
      {"maybe", std::nullopt},
      {nullptr, std::nullopt},
      {json::object(), std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bt_bool(&c.value), c.expected) << c.value;
  EXPECT_EQ(parse_bt_bool(nullptr), std::nullopt);
}

// The main level comes from Main, then plain level, then Percent. Without one, the left and right
// levels are averaged and rounded: 85 and 90 give 87.5, then 88. A bud level is preferred over the
// case level (right 70 with case 40 gives 70), and the case level is used only when it is alone. A
// charging part also sets isCharging: left 2 parses true, so isCharging is true. An
// isChargingRight of 1.0 does not parse, and device_rightIsCharging does not set rightIsCharging
// here.
TEST(ExtractBtBattery, LevelsAndChargingValues) {
  // Starts from bt_battery and lets each case set only the fields it expects beyond that.
  auto with = [](double charge, auto edit) {
    BatteryInfo b = bt_battery(charge);
    edit(b);
    return std::optional<BatteryInfo>(b);
  };
  struct Case {
    json props;
    std::optional<BatteryInfo> expected;
  };
  const Case cases[] = {
      {json::object(), std::nullopt},
      {{{"device_batteryLevelMain", "80%"}}, bt_battery(80)},
      {{{"device_batteryLevel", 150}}, bt_battery(150)},  // not clamped
      {{{"device_batteryPercent", "33"}}, bt_battery(33)},
      {{{"device_batteryLevelLeft", "85%"}, {"device_batteryLevelRight", "90%"}},
       with(88, [](BatteryInfo& b) { b.leftPercent = 85, b.rightPercent = 90; })},
      {{{"device_batteryLevelLeft", 85}, {"device_batteryLevelRight", 86}},
       with(86, [](BatteryInfo& b) { b.leftPercent = 85, b.rightPercent = 86; })},  // 85.5 rounds away from zero
      {{{"device_batteryLevelCase", "40%"}}, with(40, [](BatteryInfo& b) { b.casePercent = 40; })},
      {{{"device_batteryLevelRight", 70}, {"device_batteryLevelCase", 40}},
       with(70, [](BatteryInfo& b) { b.rightPercent = 70, b.casePercent = 40; })},
      // A present main member ends the search even when it does not parse.
      {{{"device_batteryLevelMain", "n/a"}, {"device_batteryLevel", 90}, {"device_batteryLevelLeft", 50}},
       with(50, [](BatteryInfo& b) { b.leftPercent = 50; })},
      {{{"device_batteryLevelMain", 60}, {"device_isChargingCase", "Not Charging "}, {"device_isChargingLeft", 2},
        {"device_isChargingRight", 1.0}, {"device_rightIsCharging", true}},
       with(60, [](BatteryInfo& b) {
         b.caseIsCharging = false;
         b.leftIsCharging = true;
         b.isCharging = true;
       })},
      {{{"device_batteryLevelMain", 60}, {"device_caseIsCharging", "yes"}},
       with(60, [](BatteryInfo& b) { b.caseIsCharging = true, b.isCharging = true; })},
      {{{"device_batteryLevelMain", 60}, {"device_isCharging", 1}},
       with(60, [](BatteryInfo& b) { b.isCharging = true; })},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_bt_battery(c.props), c.expected) << c.props;
}

// The name outranks the minor type: "Keyboard for iPad" becomes Ipad, and a Watch name beats a
// Phone minor type. A string device_product outranks both, while a non-string product drops the
// entry. The vendor id is matched without regard to case and may carry trailing text, and a vendor
// "Apple Inc." also keeps it. A numeric vendor id beside vendor "Apple" drops it. Props that are
// not an object still allow a kind taken from the name alone.
TEST(ParseBtDevice, KindRulesAndWhoStays) {
  struct Case {
    std::string name;
    json props;
    bool not_connected;
    std::optional<DeviceKind> kind;  // none: dropped
  };
  // A no-break space, used to check that names fold it to an ordinary space before kind matching.
  const std::string nbsp = "\xC2\xA0";
  const Case cases[] = {
      {"MX Master 3", {{"device_minorType", "Mouse"}, {"device_vendorID", "0x046D"}}, false, DeviceKind::Mouse},
      {"Keyboard for iPad", {{"device_minorType", "Keyboard"}}, false, DeviceKind::Ipad},
      {"Magic" + nbsp + "Keyboard", json::object(), false, DeviceKind::Keyboard},
      {"Ada's Watch", {{"device_minorType", "Phone"}}, false, DeviceKind::Watch},
      {"Powerbeats Pro", json::object(), false, DeviceKind::Headphones},
      {"Gaming Headset", json::object(), false, DeviceKind::Headphones},
      {"Sketch", {{"device_product", "Apple Pencil"}, {"device_minorType", "Mouse"}}, false, DeviceKind::Pencil},
      {"Pad", {{"device_product", 5}, {"device_minorType", "Trackpad"}}, false, std::nullopt},
      {"Pad", {{"device_minorType", "Trackpad"}}, false, DeviceKind::Trackpad},
      // Devices of no known kind stay only when they look like Apple's.
      {"Gadget", {{"device_vendorID", "0x004c"}}, false, DeviceKind::Unknown},
      {"Gadget", {{"device_vendorID", "0x004C (Apple)"}}, false, DeviceKind::Unknown},
      {"Gadget", {{"device_vendorID", "0x046D"}}, false, std::nullopt},
      {"Gadget", json::object(), false, std::nullopt},
      {"Gadget", {{"device_vendor", "Apple Inc."}}, false, DeviceKind::Unknown},
      {"Gadget", {{"device_vendorID", 76}, {"device_vendor", "Apple"}}, false, std::nullopt},
      {"Magic Thing", json::object(), false, DeviceKind::Unknown},
      {"Magic" + nbsp + "Thing", json::object(), false, std::nullopt},  // no "magic " without the fold
      {"APPLE TV Remote", json::object(), false, DeviceKind::Unknown},
      {"Gadget", "not an object", false, std::nullopt},
      {"AirPods", "not an object", false, DeviceKind::Airpods},
      // Not connected: phones, tablets and watches with a battery only.
      {"Ada's iPhone", {{"device_batteryLevelMain", "80%"}}, true, DeviceKind::Iphone},
      {"Ada's iPhone", json::object(), true, std::nullopt},
      {"Ada's AirPods", {{"device_batteryLevelLeft", 50}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = parse_bt_device(c.name, c.props, TS, c.not_connected);
    // ASSERT stops the case before the optional is dereferenced when presence differs.
    ASSERT_EQ(d.has_value(), c.kind.has_value()) << c.name << " " << c.props;
    if (!d) continue;
    EXPECT_EQ(d->kind, *c.kind) << c.name << " " << c.props;
    // The connection follows from the not_connected flag alone.
    EXPECT_EQ(d->connection, c.not_connected ? ConnectionKind::Continuity : ConnectionKind::Bluetooth);
  }
}

// The id is "bt:" plus the address when that is a string, else "bt:" plus the name. The minor type
// becomes the model unless it is empty, and a not-connected phone reports Continuity.
TEST(ParseBtDevice, RecordFields) {
  auto full = parse_bt_device("Ada's iPhone",
                              {{"device_address", "6C:4A:85:3E:91:0D"},
                               {"device_minorType", "Smartphone"},
                               {"device_batteryLevelMain", "81%"}},
                              TS, true);
  EXPECT_EQ(full, device("bt:6C:4A:85:3E:91:0D", "Ada's iPhone", DeviceKind::Iphone, ConnectionKind::Continuity,
                         bt_battery(81), "Smartphone"));
  auto bare = parse_bt_device("AirPods", {{"device_address", 17}, {"device_minorType", ""}}, TS, false);
  EXPECT_EQ(bare, device("bt:AirPods", "AirPods", DeviceKind::Airpods, ConnectionKind::Bluetooth));
}

// Array elements that are objects are each read as name-to-props maps and other elements are
// skipped, with the array order kept. Within one object, entries come in byte order of their keys:
// "Z Mouse" (0x5A) precedes "a Mouse" (0x61), and a name starting with byte 0xC3 comes last. A
// string or null section yields nothing.
TEST(CollectBtSection, ArraysOfObjectsOrOneObjectInByteOrder) {
  const json mouse = {{"device_minorType", "Mouse"}};
  struct Case {
    json section;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {json::array({{{"b Mouse", mouse}}, "skipped", 3, {{"a Mouse", mouse}, {"Z Mouse", mouse}}}),
       {"b Mouse", "Z Mouse", "a Mouse"}},
      {{{"\xC3\xA4 Mouse", mouse}, {"b Mouse", mouse}, {"A Mouse", mouse}}, {"A Mouse", "b Mouse", "\xC3\xA4 Mouse"}},
      {"Mouse", {}},
      {nullptr, {}},
  };
  for (const auto& c : cases) {
    std::vector<AppleDevice> out;
    // The section's devices are appended to out.
    collect_bt_section(&c.section, TS, false, out);
    EXPECT_EQ(names(out), c.names) << c.section;
  }
  // A null section pointer leaves the list untouched.
  std::vector<AppleDevice> out;
  collect_bt_section(nullptr, TS, false, out);
  EXPECT_TRUE(out.empty());
}

// Letters are lower-cased and other symbols removed, so "iPhone (2)" gives "iphone 2". Runs of
// spaces, including no-break spaces, become one space and the ends are trimmed. A name of
// punctuation only becomes empty.
TEST(NormalizeDeviceName, LowerCasesAndDropsPunctuation) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Ann's AirPods", "anns airpods"},
      {"  Ann\xE2\x80\x99s\xC2\xA0" "AirPods   Pro ", "anns airpods pro"},
      {"iPhone (2)", "iphone 2"},
      {"a\tb", "ab"},                                      // other white space leaves no gap
      {"\xC3\x84PFEL-Ger\xC3\xA4t", "\xC3\xA4pfelger\xC3\xA4t"},
      {"Model \xE2\x85\xAB \xC2\xBD", "model \xE2\x85\xBB \xC2\xBD"},  // Ⅻ lower-cases to ⅻ; ½ is numeric
      {"\xF0\x9F\x8E\xA7 Buds", "buds"},                  // emoji dropped
      {"!!!", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_device_name(c.in), c.out) << c.in;
}

// Empty names never overlap. Otherwise the names overlap when one contains the other, as "iphone"
// inside "home iphone", or when they share a whole word of at least four bytes, as "airpods" or
// "ipad". "phone" and "phones" are different words.
TEST(DeviceNamesOverlap, ContainmentOrASharedLongWord) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  };
  const Case cases[] = {
      {"", "iphone", false},
      {"iphone", "", false},
      {"iphone", "home iphone", true},
      {"adas airpods pro", "airpods max", true},
      {"my ipad", "ipad air", true},
      {"my mac", "mac mini", false},  // a shared word of three bytes is not enough
      {"\xC3\xA4pf x", "\xC3\xA4pf y", true},  // four bytes in UTF-8
      {"work phone", "home phones", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_names_overlap(c.a, c.b), c.overlap) << c.a << " / " << c.b;
    // Both orders are checked, so the rule must be symmetric.
    EXPECT_EQ(device_names_overlap(c.b, c.a), c.overlap) << c.b << " / " << c.a;
  }
}

// A USB iPhone without a battery takes the whole battery of a Bluetooth or Continuity device of
// the same kind that has one and whose name overlaps; the first such device in list order wins
// (10, not 20). Two names that both normalise to nothing count as equal. A generic name such as
// "iPhone" with no overlap takes a battery only when exactly one candidate of its kind exists.
// Devices without a battery are not candidates, so the battery-less "iPhone" is passed over for
// the only one with a battery (60).
TEST(FinishDeviceList, PhoneBatteriesFromBluetooth) {
  using K = DeviceKind;
  using C = ConnectionKind;
  // USB devices carry no battery of their own here, so any charge found must have been lent.
  auto usb_phone = [](std::string name, K kind = K::Iphone) { return device("usb:" + name, name, kind, C::Usb); };
  struct Case {
    const char* what;
    std::vector<AppleDevice> list;
    std::optional<double> usb_charge;
  };
  const Case cases[] = {
      {"the first overlapping candidate of the same kind",
       {device("bt:1", "Home iPhone", K::Iphone, C::Continuity, bt_battery(10)),
        device("bt:2", "Work iPhone", K::Iphone, C::Bluetooth, bt_battery(20)), usb_phone("iPhone")},
       10},
      {"another kind does not lend",
       {device("bt:1", "Ada's iPad", K::Ipad, C::Continuity, bt_battery(10)), usb_phone("iPhone")},
       std::nullopt},
      {"names that both normalise to nothing are equal",
       {device("bt:1", "???", K::Iphone, C::Continuity, bt_battery(30)), usb_phone("!!!")},
       30},
      {"a generic name takes the only candidate of its kind",
       {device("bt:1", "Ada's Phone", K::Iphone, C::Continuity, bt_battery(40)),
        device("bt:2", "Ada's Tablet", K::Ipad, C::Continuity, bt_battery(50)), usb_phone("Apple Watch", K::Watch),
        usb_phone("iPhone")},
       40},
      {"but not one of two",
       {device("bt:1", "Ada's Phone", K::Iphone, C::Continuity, bt_battery(40)),
        device("bt:2", "Bo's Phone", K::Iphone, C::Continuity, bt_battery(50)), usb_phone("iPhone")},
       std::nullopt},
      {"an own name does not take a stranger's battery",
       {device("bt:1", "Ada's Phone", K::Iphone, C::Continuity, bt_battery(40)), usb_phone("Bo's iPhone")},
       std::nullopt},
      {"candidates need a battery",
       {device("bt:1", "iPhone", K::Iphone, C::Bluetooth), device("bt:2", "Ada's Phone", K::Iphone, C::Continuity,
                                                                       bt_battery(60)),
        usb_phone("iPhone")},
       60},
  };
  for (const auto& c : cases) {
    auto list = c.list;
    finish_device_list(list);
    // finish_device_list sorts the list, so the phone is found by connection and kind, not by
    // position.
    auto it = std::find_if(list.begin(), list.end(), [](const AppleDevice& d) {
      return d.connection == ConnectionKind::Usb && d.kind == DeviceKind::Iphone;
    });
    ASSERT_NE(it, list.end()) << c.what;
    EXPECT_EQ(it->battery ? it->battery->chargePercent : std::nullopt, c.usb_charge) << c.what;
    if (c.usb_charge) {
      // isConnected comes only from bt_battery, so it being true shows the entire BatteryInfo was
      // copied.
      EXPECT_TRUE(it->battery->isConnected) << "the whole battery is copied";
    }
  }
}

// A USB earbud device gets a battery from the cable alone: charging, connected, externally
// connected and case charging. When a Bluetooth device of the same kind overlaps by name ("AirPods
// Pro" lies inside the Bluetooth name), it also takes the case level 50 and the level of the
// charging bud (left 80). It does not take the main level 75 or the non-charging right bud. "Beats
// Studio" shares no word of four bytes, so nothing is lent. A case level the USB battery already
// has (30) wins over the lent 50, and its own chargePercent 90 stays.
TEST(FinishDeviceList, EarbudsOnACable) {
  BatteryInfo buds = bt_battery(75);
  buds.leftPercent = 80;
  buds.leftIsCharging = true;
  buds.rightPercent = 70;
  buds.rightIsCharging = false;
  buds.casePercent = 50;

  BatteryInfo on_cable;  // what a cable alone tells
  on_cable.isCharging = on_cable.isConnected = on_cable.externalConnected = true;
  on_cable.caseIsCharging = true;

  BatteryInfo lent = on_cable;
  lent.casePercent = 50;
  lent.leftPercent = 80;
  lent.leftIsCharging = true;

  BatteryInfo own_case;
  own_case.casePercent = 30;
  own_case.chargePercent = 90;
  BatteryInfo own_case_lent = own_case;
  own_case_lent.leftPercent = 80;
  own_case_lent.leftIsCharging = true;
  own_case_lent.isCharging = own_case_lent.isConnected = own_case_lent.externalConnected = true;
  own_case_lent.caseIsCharging = true;

  struct Case {
    const char* what;
    std::optional<BatteryInfo> usb_battery;
    std::string usb_name;
    BatteryInfo expected;
  };
  const Case cases[] = {
      {"no Bluetooth counterpart", std::nullopt, "Beats Studio", on_cable},
      {"case and charging bud from the counterpart, never its main level", std::nullopt, "AirPods Pro", lent},
      {"an own case level stays", own_case, "Ann's AirPods Pro", own_case_lent},
  };
  for (const auto& c : cases) {
    std::vector<AppleDevice> list{
        device("bt:1", "Ann's AirPods Pro", DeviceKind::Airpods, ConnectionKind::Bluetooth, buds),
        device("usb:B", c.usb_name, DeviceKind::Airpods, ConnectionKind::Usb, c.usb_battery)};
    finish_device_list(list);
    // Found by id because the list is reordered.
    auto it = std::find_if(list.begin(), list.end(), [](const AppleDevice& d) { return d.id == "usb:B"; });
    ASSERT_NE(it, list.end());
    EXPECT_EQ(it->battery, c.expected) << c.what;
  }
}

// The sort is stable on the lower-cased name: the three "apple"s keep their input order (bt:1,
// bt:2, usb:1), and the name starting with byte 0xC3 sorts after every ASCII name. After sorting,
// a device whose id equals its neighbour's is dropped, and the first one stays. The two bt:M
// entries are split by "Nibble", so both remain.
TEST(FinishDeviceList, SortsByLowerCasedNameAndDropsNeighbouringRepeatedIds) {
  using K = DeviceKind;
  using C = ConnectionKind;
  std::vector<AppleDevice> list{
      device("bt:3", "\xC3\x84pfel", K::Mouse, C::Bluetooth),
      device("bt:1", "apple", K::Mouse, C::Bluetooth),
      device("bt:A", "Keyboard", K::Keyboard, C::Bluetooth),
      device("bt:A", "Keyboard", K::Keyboard, C::Bluetooth, bt_battery(5)),  // second controller: dropped
      device("bt:M", "Mouse", K::Mouse, C::Bluetooth),
      device("bt:2", "Apple", K::Mouse, C::Bluetooth),
      device("bt:M", "Zebra", K::Mouse, C::Bluetooth),  // same id, not a neighbour: stays
      device("bt:N", "Nibble", K::Mouse, C::Bluetooth),
      device("usb:1", "apple", K::Iphone, C::Usb),
  };
  finish_device_list(list);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& d : list) got.emplace_back(d.id, d.name);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"bt:1", "apple"},
                                                                   {"bt:2", "Apple"},
                                                                   {"usb:1", "apple"},
                                                                   {"bt:A", "Keyboard"},
                                                                   {"bt:M", "Mouse"},
                                                                   {"bt:N", "Nibble"},
                                                                   {"bt:M", "Zebra"},
                                                                   {"bt:3", "\xC3\x84pfel"}}));
  // Index 3 is the surviving Keyboard, the first of the pair, which had no battery.
  EXPECT_FALSE(list[3].battery);
}

// ---- whole discoveries -------------------------------------------------------

TEST(DiscoverAppleDevices, RealBluetoothOutputCutShortGivesNoBluetoothDevices) {
  // Recorded system_profiler output that ends before its JSON closes, so it cannot be parsed as a
  // whole.
  const std::string real = ToolStandin::read(ORVANITE_TEST_FIXTURES "/macos/bluetooth-1.json");
  ToolStandin tools({"system_profiler", "ioreg", "xcrun"});
  tools.answer("system_profiler SPBluetoothDataType -json", real);
  // A one-entry USB listing with product name iPhone, a vendor id and serial "S". The serial
  // becomes the id "usb:S".
  tools.answer("ioreg -c IOUSBHostDevice -a -r -l -w0",
               "<plist version=\"1.0\"><dict><key>USB Product Name</key><string>iPhone</string>"
               "<key>idVendor</key><integer>1452</integer><key>USB Serial Number</key><string>S</string></dict></plist>");
  auto list = discover_apple_devices();
  ASSERT_EQ(list.size(), 1u);  // the USB list is still read
  EXPECT_EQ(list[0].id, "usb:S");

  // Closed where the poster cut it, the same output lists the mouse.
  std::string closed = real.substr(0, real.rfind(']') + 1) + "}]}";
  std::vector<AppleDevice> bt;
  read_bt_devices(json::parse(closed), TS, bt);
  // The mouse keeps its address as the id and its minor type as the model, and it has no battery
  // because the output reports none.
  EXPECT_EQ(bt, (std::vector<AppleDevice>{device("bt:04:0C:CE:3C:D2:B8", "Apple Mouse", DeviceKind::Mouse,
                                                 ConnectionKind::Bluetooth, std::nullopt, "Mouse")}));
}

// Empty text, text that is not JSON, a non-object top level, a section that is not an array, and
// an array whose lists are not arrays all give an empty list without failing. The last answer
// gives exit status 1, which discards even well-formed output.
TEST(DiscoverAppleDevices, FailingOrOddToolOutputGivesFewerDevices) {
  const char* outputs[] = {"", "not json", "[1,2,3]", R"({"SPBluetoothDataType": {"device_connected": []}})",
                           R"({"SPBluetoothDataType": [null, 4, {"device_connected": 5, "device_not_connected": "x"}]})"};
  for (const char* out : outputs) {
    ToolStandin tools({"system_profiler", "ioreg", "xcrun"});
    tools.answer("system_profiler SPBluetoothDataType -json", out);
    EXPECT_TRUE(discover_apple_devices().empty()) << out;
  }
  ToolStandin failing({"system_profiler", "ioreg", "xcrun"});
  failing.answer("system_profiler SPBluetoothDataType -json",
                 R"({"SPBluetoothDataType":[{"device_connected":[{"Mouse":{}}]}]})", 1);
  EXPECT_TRUE(discover_apple_devices().empty());
}

// Each invalid byte becomes one U+FFFD, and the rest of the name and the entry's props are still
// read.
TEST(DiscoverAppleDevices, ABadByteInANameCostsOnlyThatCharacter) {
  ToolStandin tools({"system_profiler", "ioreg", "xcrun"});
  tools.answer("system_profiler SPBluetoothDataType -json",
               "{\"SPBluetoothDataType\":[{\"device_connected\":[{\"Ada\xFF\xFEs Mouse\":"
               "{\"device_address\":\"AA:BB\",\"device_minorType\":\"Mouse\"}}]}]}");
  auto list = discover_apple_devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Ada\uFFFD\uFFFDs Mouse");
  EXPECT_EQ(list[0].kind, DeviceKind::Mouse);
}

// The profile variable is removed so the tools fall back to their default profile, and it is put
// back afterwards only if it had been set. The expected list shows the USB phone taking the 81%
// battery of the Continuity phone of the same name, and the order of the sort by lower-cased name.
TEST(DiscoverAppleDevices, DefaultSimulatedMac) {
  // The simulated Mac's own tools (first on PATH in tests) with its compiled-in profile.
  const char* profile = std::getenv("ORVANITE_SIM_PROFILE");
  std::string saved = profile ? profile : "";
  ::unsetenv("ORVANITE_SIM_PROFILE");
  auto list = discover_apple_devices();
  // The third argument 1 lets setenv overwrite, though the variable was removed just before.
  if (profile) ::setenv("ORVANITE_SIM_PROFILE", saved.c_str(), 1);

  // lastSeen is stamped at discovery, so it is only checked to be non-empty and then replaced with
  // TS before the whole list is compared.
  for (auto& d : list) {
    EXPECT_FALSE(d.lastSeen.empty());
    d.lastSeen = TS;
  }
  BatteryInfo buds = bt_battery(98);
  buds.leftPercent = 100;
  buds.rightPercent = 95;
  buds.casePercent = 60;
  using K = DeviceKind;
  using C = ConnectionKind;
  EXPECT_EQ(list, (std::vector<AppleDevice>{
                      device("bt:90:9C:4A:1E:22:5B", "Ada's AirPods Pro", K::Airpods, C::Bluetooth, buds, "Headphones"),
                      device("bt:6C:4A:85:3E:91:0D", "Ada's iPhone", K::Iphone, C::Continuity, bt_battery(81),
                             "Smartphone"),
                      device("usb:00008110001C108C0132401E", "Ada's iPhone", K::Iphone, C::Usb, bt_battery(81),
                             "iPhone 15 Pro"),
                      device("bt:3C:A6:F6:0B:9D:41", "Magic Keyboard", K::Keyboard, C::Bluetooth, bt_battery(78),
                             "Keyboard"),
                      device("bt:D4:0F:5A:88:13:C2", "MX Master 3", K::Mouse, C::Bluetooth, bt_battery(64), "Mouse"),
                  }));
}
