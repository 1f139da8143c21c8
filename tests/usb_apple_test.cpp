/*
 * Tests the macOS USB device discovery: sorting devices into kinds by name and product id, reading
 * integers from ioreg property lists, walking ioreg and system_profiler trees into AppleDevice
 * lists, and folding ideviceinfo readings into those lists. Helpers at the top build plist
 * documents from XML fragments and build expected devices with "usb:" ids and a fixed timestamp.
 * ToolStandin answers given command lines with given output and exit status, and records each
 * call. The tests of the top-level functions set answers before the call, then check both the
 * device list and the order of recorded calls.
 */
#include "platform/macos/usb_apple.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "platform/macos/usb_report.h"

#include "tool_standin.h"
#include "utf16_plist.h"

using namespace orvanite::platform::macos;
using orvanite::models::AppleDevice;
using orvanite::models::BatteryInfo;
using orvanite::models::ConnectionKind;
using orvanite::models::DeviceKind;
using nlohmann::json;

namespace {

// Every walker gets this timestamp as lastSeen, so devices built by usb() compare equal to what
// the walkers produce.
const std::string TS = "2026-01-02T03:04:05+00:00";

// Lets unique_ptr release libplist nodes through plist_free when a test ends.
struct PlistFree {
  void operator()(void* p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Wraps a fragment in an XML plist header and parses it. When parsing fails, root stays null and
// the returned pointer is empty, which callers check before use.
PlistPtr plist_xml(const std::string& body) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + body + "</plist>";
  plist_t root = nullptr;
  plist_from_memory(doc.data(), static_cast<uint32_t>(doc.size()), &root);
  return PlistPtr(root);
}

// Expected battery as every USB reading in these tests produces it: isConnected is always true,
// and only charge and charging vary.
std::optional<BatteryInfo> usb_battery(double charge, bool charging) {
  BatteryInfo b;
  b.chargePercent = charge;
  b.isCharging = charging;
  b.isConnected = true;
  return b;
}

// Builds an expected device in AppleDevice's field order (id, name, kind, model, connection,
// battery, lastSeen), with id "usb:" plus the serial and a Usb connection.
AppleDevice usb(std::string serial, std::string name, DeviceKind kind, std::optional<std::string> model,
                std::optional<BatteryInfo> battery = std::nullopt, std::string last_seen = TS) {
  return AppleDevice{"usb:" + serial, std::move(name), kind, std::move(model), ConnectionKind::Usb,
                     std::move(battery), std::move(last_seen)};
}

// Uses EXPECT rather than ASSERT because the helper returns a value; on a bad fragment the walker
// still runs and gets a null root.
std::vector<AppleDevice> walk_ioreg(const std::string& xml_body) {
  auto root = plist_xml(xml_body);
  EXPECT_TRUE(root) << xml_body;
  std::vector<AppleDevice> out;
  walk_ioreg_usb(root.get(), TS, out);
  return out;
}

// An Apple phone's registry entry with extra members spliced in.
std::string apple_phone(const std::string& extra, const std::string& serial = "SER1") {
  // Vendor 1452 and product 4752 (0x1290) make the entry a phone with model "0x1290". The extra
  // members go before the closing tag, so they become members of the same entry.
  return "<dict><key>USB Product Name</key><string>iPhone</string><key>idVendor</key><integer>1452</integer>"
         "<key>idProduct</key><integer>4752</integer><key>USB Serial Number</key><string>" +
         serial + "</string>" + extra + "</dict>";
}

}  // namespace

// Name rules match substrings regardless of case and the first matching rule wins, so "iPhone
// Watch Dock" is a phone. A name match beats the product id, so "iPad Pro" with a phone id is a
// tablet. Only when no name matches does the id decide: 0x1290 through 0x12FF give a phone, except
// the tablet span 0x12A4 to 0x12AF, and the neighbours 0x128F and 0x1300 give Unknown.
TEST(ClassifyUsbDevice, NameRulesInOrderThenProductIdRange) {
  struct Case {
    const char* name;
    std::optional<uint64_t> pid;
    DeviceKind kind;
  };
  const Case cases[] = {
      {"Ada's iPhone", std::nullopt, DeviceKind::Iphone},
      {"IPHONE", std::nullopt, DeviceKind::Iphone},
      {"iPhone Watch Dock", std::nullopt, DeviceKind::Iphone},  // first rule wins
      {"iPad Pro", 0x1290, DeviceKind::Ipad},                   // name before id
      {"Apple Watch Magnetic Charger", std::nullopt, DeviceKind::Watch},
      {"AirPods Max", 0x1290, DeviceKind::Airpods},
      {"Beats Flex", std::nullopt, DeviceKind::Headphones},
      {"USB Headset", std::nullopt, DeviceKind::Headphones},
      {"Studio Headphones", std::nullopt, DeviceKind::Headphones},
      {"\xC4\xB0PHONE", std::nullopt, DeviceKind::Unknown},  // İ lower-cases to i + U+0307, no plain "iphone"
      {"Apple Mobile Device", 0x1290, DeviceKind::Iphone},
      {"Apple Mobile Device", 0x12FF, DeviceKind::Iphone},
      {"Apple Mobile Device", 0x12A4, DeviceKind::Ipad},
      {"Apple Mobile Device", 0x12AB, DeviceKind::Ipad},
      {"Apple Mobile Device", 0x12AF, DeviceKind::Ipad},
      {"Apple Mobile Device", 0x12B0, DeviceKind::Iphone},
      {"Apple Mobile Device", 0x128F, DeviceKind::Unknown},
      {"Apple Mobile Device", 0x1300, DeviceKind::Unknown},
      {"USB Keyboard", std::nullopt, DeviceKind::Unknown},
  };
  // The name is streamed into the failure message so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(classify_usb_device(c.name, c.pid), c.kind) << c.name;
}

// ioreg_u64 reads plist integers directly and texts as hex or decimal. "05ac" and "0x05ac" both
// give 1452, but an upper-case "0X" prefix is not dropped, so that text fails. Surrounding
// whitespace is trimmed and both "0x" in " 0x0x10" are dropped, giving 16. Twenty decimal digits
// are too many for a 64-bit hex value, so they are read as decimal. Reals, booleans, empty text
// and text with an inner space all give nullopt.
TEST(IoregU64, IntegersAndHexOrDecimalTexts) {
  struct Case {
    const char* value_xml;
    std::optional<uint64_t> expected;
  };
  const Case cases[] = {
      {"<integer>1452</integer>", 1452},
      {"<string>0x05ac</string>", 1452},
      {"<string>05ac</string>", 1452},
      {"<string>0X05AC</string>", std::nullopt},  // only the lower-case prefix is dropped
      {"<string> 0x0x10\n</string>", 16},
      {"<string>18446744073709551615</string>", 18446744073709551615ull},  // too long for hex, read as decimal
      {"<string>0x</string>", std::nullopt},
      {"<string></string>", std::nullopt},
      {"<string>12 34</string>", std::nullopt},
      {"<integer>-1</integer>", 18446744073709551615ull},  // two's-complement pattern
      {"<real>12.0</real>", std::nullopt},
      {"<true/>", std::nullopt},
  };
  // Each row also checks that a key absent from the dict gives nullopt.
  for (const auto& c : cases) {
    auto dict = plist_xml(std::string("<dict><key>k</key>") + c.value_xml + "</dict>");
    ASSERT_TRUE(dict) << c.value_xml;
    EXPECT_EQ(ioreg_u64(dict.get(), "k"), c.expected) << c.value_xml;
    EXPECT_EQ(ioreg_u64(dict.get(), "missing"), std::nullopt);
  }
}

// The name comes from "USB Product Name" and falls back to kUSBProductString when that is empty.
// The vendor passes as the integer 1452, as the text "0x05AC", or by vendor-name text, with an
// empty first name member falling back to the second. An earbud name is listed even with vendor
// 10507, but a phone name from another vendor is not. A numeric product id becomes a four-digit
// "0x" model, a text id is kept as written, and a missing serial falls back to the name.
TEST(WalkIoregUsb, ListsAppleDevicesByNameVendorAndSerial) {
  struct Case {
    const char* what;
    std::string xml;
    std::vector<AppleDevice> expected;
  };
  const Case cases[] = {
      {"phone by vendor id", apple_phone(""), {usb("SER1", "iPhone", DeviceKind::Iphone, "0x1290")}},
      {"tablet by product id",
       "<dict><key>kUSBProductString</key><string>Apple Mobile Device</string><key>idVendor</key><integer>1452</integer>"
       "<key>idProduct</key><string>0x12ab</string><key>kUSBSerialNumberString</key><string>T1</string></dict>",
       {usb("T1", "Apple Mobile Device", DeviceKind::Ipad, "0x12ab")}},
      {"product id out of range",
       "<dict><key>USB Product Name</key><string>Apple Mobile Device</string><key>idVendor</key><integer>1452</integer>"
       "<key>idProduct</key><integer>4864</integer></dict>",
       {}},
      {"Apple keyboard is no device kind",
       "<dict><key>USB Product Name</key><string>USB Keyboard</string><key>idVendor</key><integer>1452</integer></dict>",
       {}},
      {"empty product name falls back, no id gives no model, serial falls back to the name",
       "<dict><key>USB Product Name</key><string></string><key>kUSBProductString</key><string>AirPods</string>"
       "<key>idVendor</key><integer>10507</integer><key>USB Serial Number</key><string></string></dict>",
       {usb("AirPods", "AirPods", DeviceKind::Airpods, std::nullopt)}},
      {"vendor text",
       "<dict><key>USB Product Name</key><string>Beats Flex</string><key>idVendor</key><string>0x05AC</string></dict>",
       {usb("Beats Flex", "Beats Flex", DeviceKind::Headphones, std::nullopt)}},
      {"vendor name",
       "<dict><key>USB Product Name</key><string>iPad</string><key>idVendor</key><integer>99</integer>"
       "<key>USB Vendor Name</key><string></string><key>kUSBVendorString</key><string>Apple Inc.</string></dict>",
       {usb("iPad", "iPad", DeviceKind::Ipad, std::nullopt)}},
      {"another maker's phone",
       "<dict><key>USB Product Name</key><string>Pixel iPhone Adapter</string><key>idVendor</key><integer>6353</integer>"
       "<key>USB Vendor Name</key><string>Google</string></dict>",
       {}},
      {"lone surrogates in name and serial become U+FFFD",
       "<dict><key>USB Product Name</key><string>Ada&#xD800;s iPhone</string><key>idVendor</key><integer>1452</integer>"
       "<key>USB Serial Number</key><string>S&#xDFFF;1</string></dict>",
       {usb("S\uFFFD1", "Ada\uFFFDs iPhone", DeviceKind::Iphone, std::nullopt)}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_ioreg(c.xml), c.expected) << c.what;
}

// Charge sources are tried in turn, and a value that cannot be read or exceeds 100 passes to the
// next one: 250 gives way to BatteryCurrentCapacity 60, "n/a" to StateOfCharge, and a real to the
// raw percent text. With raw capacities, 1800 over 2000 gives 90, 1999 over 2000 (0x7d0) gives
// 99.95 and rounds to 100, and 150 over 100 gives 100. Max 50 keeps the current 40 as is, and max
// 0 gives no battery.
TEST(WalkIoregUsb, ChargeAndChargingMembers) {
  struct Case {
    std::string members;
    std::optional<BatteryInfo> battery;
  };
  // For charging, the first member that can be read decides. " Not Charging " is trimmed and read
  // as false even though IsCharging is true, while "maybe" and the real 1 are skipped, so
  // ExternalConnected true or the raw integer 3 gives true.
  const Case cases[] = {
      {"", std::nullopt},
      {"<key>BatteryPercent</key><string>50</string>", usb_battery(50, false)},
      {"<key>BatteryPercent</key><string>75%</string>", usb_battery(75, false)},
      {"<key>BatteryPercent</key><integer>250</integer><key>BatteryCurrentCapacity</key><integer>60</integer>",
       usb_battery(60, false)},
      {"<key>BatteryPercent</key><string>n/a</string><key>StateOfCharge</key><integer>100</integer>",
       usb_battery(100, false)},
      {"<key>BatteryPercent</key><real>50.5</real><key>AppleRawBatteryPercent</key><string>33</string>",
       usb_battery(33, false)},
      {"<key>AppleRawCurrentCapacity</key><integer>1800</integer><key>AppleRawMaxCapacity</key><integer>2000</integer>",
       usb_battery(90, false)},
      {"<key>AppleRawCurrentCapacity</key><integer>1999</integer><key>AppleRawMaxCapacity</key><string>0x7d0</string>",
       usb_battery(100, false)},  // 99.95 rounds up
      {"<key>AppleRawCurrentCapacity</key><integer>150</integer><key>AppleRawMaxCapacity</key><integer>100</integer>",
       usb_battery(100, false)},
      {"<key>AppleRawCurrentCapacity</key><integer>40</integer><key>AppleRawMaxCapacity</key><integer>50</integer>",
       usb_battery(40, false)},
      {"<key>AppleRawCurrentCapacity</key><integer>40</integer><key>AppleRawMaxCapacity</key><integer>0</integer>",
       std::nullopt},
      {"<key>BatteryPercent</key><integer>80</integer><key>IsCharging</key><string>maybe</string>"
       "<key>ExternalConnected</key><true/>",
       usb_battery(80, true)},
      {"<key>BatteryPercent</key><integer>80</integer><key>BatteryIsCharging</key><string> Not Charging </string>"
       "<key>IsCharging</key><true/>",
       usb_battery(80, false)},
      {"<key>BatteryPercent</key><integer>80</integer><key>BatteryIsCharging</key><real>1</real>"
       "<key>AppleRawIsCharging</key><integer>3</integer>",
       usb_battery(80, true)},
  };
  for (const auto& c : cases) {
    // The single-device assertion guards out[0] before the battery comparison.
    auto out = walk_ioreg(apple_phone(c.members));
    ASSERT_EQ(out.size(), 1u) << c.members;
    EXPECT_EQ(out[0].battery, c.battery) << c.members;
  }
}

// The tree mixes a bare string, a dict whose children hold A, a member x whose nested arrays hold
// B, and a data node. The dict carrying A and B has an integer product name, so it is no device
// itself. The order A, B, C shows a depth-first walk in document order that enters every member's
// value. A lone top-level string yields nothing.
TEST(WalkIoregUsb, WalksNestedChildrenInDocumentOrderAndSurvivesOtherShapes) {
  std::string tree = "<array><string>noise</string><dict><key>IORegistryEntryChildren</key><array>" +
                     apple_phone("", "A") + "<dict><key>x</key><array><array>" + apple_phone("", "B") +
                     "</array></array></dict></array><key>USB Product Name</key><integer>7</integer></dict>" +
                     apple_phone("", "C") + "<data>AAAA</data></array>";
  auto out = walk_ioreg(tree);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, "usb:A");
  EXPECT_EQ(out[1].id, "usb:B");
  EXPECT_EQ(out[2].id, "usb:C");
  EXPECT_TRUE(walk_ioreg("<string>iPhone</string>").empty());
}

// ioreg may print a binary list, whose texts are UTF-16.
TEST(WalkIoregOutput, AnUnpairedSurrogateInABinaryListReadsAsAReplacementCharacter) {
  // The product name is UTF-16 text with a lone high surrogate before é. The walker must give
  // U+FFFD for the surrogate and keep the é.
  const std::string doc = orvanite::testing::plist_document(
      "<array><dict><key>USB Product Name</key><string>@TEXT@</string><key>idVendor</key><integer>1452</integer>"
      "<key>idProduct</key><integer>4752</integer><key>USB Serial Number</key><string>SER1</string></dict></array>");
  std::vector<AppleDevice> out;
  walk_ioreg_output(orvanite::testing::binary_plist_with_text(doc, u"iPhone \xD800\u00E9"), TS, out);
  EXPECT_EQ(out, (std::vector<AppleDevice>{usb("SER1", "iPhone \uFFFD\u00E9", DeviceKind::Iphone, "0x1290")}));
}

// Even levels open a dict with key k and odd levels open an array, and the closing loop mirrors
// them in reverse. At 300000 levels, a walk or a free that recursed once per level would overflow
// the stack before reaching the phone.
TEST(WalkIoregOutput, DeeplyNestedOutputIsWalkedAndFreedWithoutExhaustingTheStack) {
  const int depth = 300000;
  std::string doc = "<plist version=\"1.0\">";
  for (int i = 0; i < depth; ++i) doc += i % 2 ? "<array>" : "<dict><key>k</key>";
  doc += apple_phone("", "DEEP");
  for (int i = depth - 1; i >= 0; --i) doc += i % 2 ? "</array>" : "</dict>";
  doc += "</plist>";
  std::vector<AppleDevice> out;
  walk_ioreg_output(doc, TS, out);
  EXPECT_EQ(out, (std::vector<AppleDevice>{usb("DEEP", "iPhone", DeviceKind::Iphone, "0x1290")}));
}

// In system_profiler JSON the vendor passes as hex text followed by a vendor note, or as the
// "apple_vendor_id" marker. A text product id is trimmed and kept as the model, "n/a" included,
// and " 0X12ab " becomes "0x12ab", a tablet. A numeric product id counts as no id, which leaves
// "Apple Mobile Device" unclassified. The first vendor member present decides even when it is not
// text, an earbud name passes with any vendor, and an empty name yields nothing.
TEST(WalkUsb, ReadsSystemProfilerEntries) {
  struct Case {
    const char* what;
    json entry;
    std::vector<AppleDevice> expected;
  };
  const Case cases[] = {
      {"phone by vendor id text",
       {{"_name", "iPhone"}, {"vendor_id", "0x05ac  (Apple Inc.)"}, {"product_id", "0x1290"}, {"serial_num", "S1"}},
       {usb("S1", "iPhone", DeviceKind::Iphone, "0x1290")}},
      {"unreadable product id is kept as the model",
       {{"_name", "iPad"}, {"vendor_id", "apple_vendor_id"}, {"product_id", "n/a"}, {"serial_num", "S2"}},
       {usb("S2", "iPad", DeviceKind::Ipad, "n/a")}},
      {"upper-case prefix, other member names",
       {{"_name", "Apple Mobile Device"},
        {"USBDeviceKeyVendorName", "Apple"},
        {"USBDeviceKeyProductID", " 0X12ab "},
        {"USBDeviceKeySerialNumber", "S3"}},
       {usb("S3", "Apple Mobile Device", DeviceKind::Ipad, "0x12ab")}},
      {"numeric product id is no product id",
       {{"_name", "Apple Mobile Device"}, {"vendor_id", "apple_vendor_id"}, {"product_id", 4752}},
       {}},
      {"earbuds pass by name whatever the vendor; serial not text gives the name",
       {{"_name", "Powerbeats Pro"}, {"vendor_id", "0x1234"}, {"serial_num", 17}},
       {usb("Powerbeats Pro", "Powerbeats Pro", DeviceKind::Headphones, std::nullopt)}},
      {"first vendor member present decides, even when not text",
       {{"_name", "iPhone"}, {"vendor_id", 1452}, {"manufacturer", "Apple Inc."}},
       {}},
      {"manufacturer when no vendor id",
       {{"_name", "Watch Charger"}, {"manufacturer", "Apple Inc."}},
       {usb("Watch Charger", "Watch Charger", DeviceKind::Watch, std::nullopt)}},
      {"empty name", {{"_name", ""}, {"vendor_id", "apple_vendor_id"}, {"product_id", "0x1290"}}, {}},
  };
  for (const auto& c : cases) {
    std::vector<AppleDevice> out;
    walk_usb(c.entry, TS, out);
    EXPECT_EQ(out, c.expected) << c.what;
  }
}

// battery_percent 55.5 keeps its fraction, while the text "4.5" reads only its digits and gives
// 45. 101 is rejected, so "80%" from BatteryPercent is used. A boolean percent passes to
// CurrentCapacity 0, and -1 gives no battery. For charging, " Yes " reads true and the integer 2
// reads true, but the real 1.0 reads false. BatteryIsCharging "maybe" gives false even with
// IsCharging true.
TEST(WalkUsb, ChargeAndChargingMembers) {
  struct Case {
    json members;
    std::optional<BatteryInfo> battery;
  };
  const Case cases[] = {
      {json::object(), std::nullopt},
      {{{"battery_percent", 55.5}}, usb_battery(55.5, false)},
      {{{"battery_percent", 101}, {"BatteryPercent", "80%"}}, usb_battery(80, false)},
      {{{"battery_percent", "4.5"}}, usb_battery(45, false)},  // digits only
      {{{"battery_percent", true}, {"CurrentCapacity", 0}}, usb_battery(0, false)},
      {{{"battery_level", -1}}, std::nullopt},
      {{{"BatteryPercent", 70}, {"is_charging", " Yes "}}, usb_battery(70, true)},
      {{{"BatteryPercent", 70}, {"BatteryIsCharging", "maybe"}, {"IsCharging", true}}, usb_battery(70, false)},
      {{{"BatteryPercent", 70}, {"IsCharging", 2}}, usb_battery(70, true)},
      {{{"BatteryPercent", 70}, {"IsCharging", 1.0}}, usb_battery(70, false)},
  };
  for (const auto& c : cases) {
    // This base entry passes the vendor check, and update overlays each row's members onto it.
    json entry = {{"_name", "iPhone"}, {"vendor_id", "apple_vendor_id"}, {"serial_num", "S"}};
    entry.update(c.members);
    std::vector<AppleDevice> out;
    walk_usb(entry, TS, out);
    ASSERT_EQ(out.size(), 1u) << c.members;
    EXPECT_EQ(out[0].battery, c.battery) << c.members;
  }
}

// nlohmann::json keeps object members sorted by key bytes, and '_' sorts below 'a'. The string,
// number and null items are skipped without stopping the walk.
TEST(WalkUsb, VisitsMembersInByteOrderAndToleratesOtherShapes) {
  json report = {{"SPUSBDataType",
                  {{{"_items",
                     {{{"_name", "iPhone"}, {"vendor_id", "apple_vendor_id"}, {"serial_num", "Z"}},
                      "text",
                      42,
                      nullptr}},
                    {"a_hub", {{"_name", "iPad"}, {"vendor_id", "apple_vendor_id"}, {"serial_num", "Y"}}}}}}};
  std::vector<AppleDevice> out;
  walk_usb(report, TS, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "usb:Z");  // "_items" sorts before "a_hub"
  EXPECT_EQ(out[1].id, "usb:Y");
}

// Both registry classes are queried. A class form that fails (exit 1) is retried as the name form
// "-arn". Device P appears under both classes, and only the first class's entry, with battery 40,
// is kept. Entries are found in the order P, B, P, A, yet the list comes out ordered by id.
TEST(UsbFromIoreg, BothClassesFallbackFormAndRepeatedIds) {
  ToolStandin tools;
  // Seen under both classes: the first class's entry (with its battery) stays.
  tools.answer("ioreg -c IOUSBHostDevice -a -r -l -w0",
               "<plist version=\"1.0\"><array>" + apple_phone("<key>BatteryPercent</key><integer>40</integer>", "P") +
                   apple_phone("", "B") + "</array></plist>");
  // The class form fails, the name form answers.
  tools.answer("ioreg -c IOUSBDevice -a -r -l -w0", "", 1);
  tools.answer("ioreg -arn IOUSBDevice -w0",
               "<plist version=\"1.0\"><array>" + apple_phone("", "P") + apple_phone("", "A") + "</array></plist>");
  auto list = usb_from_ioreg(TS);
  EXPECT_EQ(list, (std::vector<AppleDevice>{usb("A", "iPhone", DeviceKind::Iphone, "0x1290"),
                                            usb("B", "iPhone", DeviceKind::Iphone, "0x1290"),
                                            usb("P", "iPhone", DeviceKind::Iphone, "0x1290", usb_battery(40, false))}));
}

// Empty output counts as failure even with status 0, so the name form is tried. Output that is not
// a property list yields no devices. The JSON answer for IOUSBDevice is not empty, so no name form
// follows it and exactly three calls are recorded.
TEST(UsbFromIoreg, EmptyOrUnparsableOutputGivesNothing) {
  ToolStandin tools;
  tools.answer("ioreg -c IOUSBHostDevice -a -r -l -w0", "");  // status 0 but nothing printed: try the name form
  tools.answer("ioreg -arn IOUSBHostDevice -w0", "this is not a property list");
  tools.answer("ioreg -c IOUSBDevice -a -r -l -w0", "{\"json\": true}");
  EXPECT_TRUE(usb_from_ioreg(TS).empty());
  auto calls = tools.calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"ioreg -c IOUSBHostDevice -a -r -l -w0", "ioreg -arn IOUSBHostDevice -w0",
                                             "ioreg -c IOUSBDevice -a -r -l -w0"}));
}

// ioreg gets no answer here, so no device comes from it and both system_profiler reports are read.
// The host report's "not json" is ignored. In the second part ioreg finds R, and no
// system_profiler command runs at all.
TEST(UsbIphoneDevices, SystemProfilerRunsOnlyWhenIoregFindsNothing) {
  ToolStandin tools({"system_profiler", "ioreg", "xcrun"});
  tools.answer("system_profiler SPUSBDataType -json",
               R"j({"SPUSBDataType":[{"_items":[{"_name":"iPhone","vendor_id":"0x05ac (Apple Inc.)",)j"
               R"j("product_id":"0x1290","serial_num":"F1"}]}]})j");
  tools.answer("system_profiler SPUSBHostDataType -json", "not json", 0);
  auto list = usb_iphone_devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "usb:F1");
  EXPECT_EQ(list[0].model, "0x1290");
  auto calls = tools.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "system_profiler SPUSBHostDataType -json"), calls.end());

  ToolStandin found({"system_profiler", "ioreg", "xcrun"});
  found.answer("ioreg -c IOUSBHostDevice -a -r -l -w0", "<plist version=\"1.0\">" + apple_phone("", "R") + "</plist>");
  ASSERT_EQ(usb_iphone_devices().size(), 1u);
  for (const auto& c : found.calls()) EXPECT_FALSE(c.starts_with("system_profiler")) << c;
}

// The only device is an earbud kind, so no xcrun command runs and the list still holds that one
// device.
TEST(UsbIphoneDevices, DevicectlRunsOnlyWithAPhoneTabletOrWatch) {
  ToolStandin tools({"system_profiler", "ioreg", "xcrun"});
  tools.answer("ioreg -c IOUSBHostDevice -a -r -l -w0",
               "<plist version=\"1.0\"><dict><key>USB Product Name</key><string>AirPods Max</string>"
               "<key>idVendor</key><integer>1452</integer></dict></plist>");
  tools.devicectl_file(R"({"result":{"devices":[]}})");
  EXPECT_EQ(usb_iphone_devices().size(), 1u);
  for (const auto& c : tools.calls()) EXPECT_FALSE(c.starts_with("xcrun")) << c;
}

TEST(FindIdeviceinfo, SearchesTheFixedPathNotTheCallersPath) {
  ToolStandin tools({"ideviceinfo"});  // first on this process's PATH, but not on the fixed one
  auto found = find_ideviceinfo();
  if (found) {
    EXPECT_NE(*found, tools.tool_path("ideviceinfo"));
    EXPECT_TRUE(std::filesystem::is_regular_file(*found));
  }
  EXPECT_TRUE(tools.calls().empty());
}

// ---- ideviceinfo ---------------------------------------------------------

namespace {

// Defaults describe a reachable phone. An empty domain leaves the battery query unanswered.
struct Reading {
  std::string name = "Ada's iPhone", product_type = "iPhone14,5", udid = "00008110-001C", domain;
  std::map<std::string, std::string> keys;  // other -k answers
};

// An empty name is still answered, with empty output. Empty product type or UDID leave those
// queries unanswered.
void answer_reading(const ToolStandin& tools, const Reading& r) {
  // A key the device lacks prints nothing and exits 0, as the real tool does.
  tools.answer("ideviceinfo -k DeviceName", r.name.empty() ? "" : r.name + "\n");
  if (!r.product_type.empty()) tools.answer("ideviceinfo -k ProductType", r.product_type + "\n");
  if (!r.udid.empty()) tools.answer("ideviceinfo -k UniqueDeviceID", r.udid + "\n");
  if (!r.domain.empty()) tools.answer("ideviceinfo -q com.apple.mobile.battery", r.domain);
  for (const auto& [k, v] : r.keys) tools.answer("ideviceinfo -k " + k, v);
}

}  // namespace

// Domain lines may be "key: value" or "key = \"value\"" with CRLF endings, and a trailing "%" is
// dropped. 101 gives no battery, while 4.5 keeps its fraction here. A repeated key takes its last
// value, 20. Blank, separator-free and key-less lines are skipped. Without a capacity line,
// separate -k queries are asked, where "TRUE" counts as charging. Capacity text that is present
// but cannot be read ends the search, so BatteryPercent 50 is never used.
TEST(MergeIdeviceinfo, ChargeAndChargingFromTheBatteryDomain) {
  struct Case {
    std::string domain;
    std::map<std::string, std::string> keys;
    std::optional<BatteryInfo> battery;
  };
  const Case cases[] = {
      {"BatteryCurrentCapacity: 87\n", {}, usb_battery(87, false)},
      {"BatteryCurrentCapacity = \"87\"\r\n", {}, usb_battery(87, false)},
      {"BatteryCurrentCapacity: 87%\nBatteryIsCharging: Yes\n", {}, usb_battery(87, true)},
      {"BatteryCurrentCapacity: 101\n", {}, std::nullopt},
      {"BatteryCurrentCapacity: 4.5\nBatteryIsCharging: 0\n", {}, usb_battery(4.5, false)},
      {"BatteryCurrentCapacity: 10\nBatteryCurrentCapacity: 20\n", {}, usb_battery(20, false)},
      {"  \nno separator\n: 5\nBatteryPercent: 33\nBatteryIsCharging: maybe\n", {}, usb_battery(33, false)},
      {"HasBattery: true\n", {{"BatteryCurrentCapacity", "64\n"}, {"BatteryIsCharging", "TRUE"}}, usb_battery(64, true)},
      {"", {{"BatteryPercent", "12"}}, usb_battery(12, false)},
      {"BatteryCurrentCapacity: 1.2.3\n", {{"BatteryPercent", "50"}}, std::nullopt},  // present text decides
  };
  for (const auto& c : cases) {
    ToolStandin tools({"ideviceinfo"});
    Reading r;
    r.domain = c.domain;
    r.keys = c.keys;
    answer_reading(tools, r);
    // One USB phone with a model gives the reading a target to fold into.
    std::vector<AppleDevice> list{usb("P", "iPhone", DeviceKind::Iphone, "0x12a8")};
    merge_ideviceinfo(list, tools.tool_path("ideviceinfo"));
    EXPECT_EQ(list[0].battery, c.battery) << c.domain;
  }
}

// ideviceinfo-battery-1.txt is the same text that ParseBatteryDomain checks key by key; here its
// capacity 70 and charging true must reach the appended device.
TEST(MergeIdeviceinfo, RealBatteryDomainOutput) {
  ToolStandin tools({"ideviceinfo"});
  Reading r;
  r.domain = ToolStandin::read(ORVANITE_TEST_FIXTURES "/macos/ideviceinfo-battery-1.txt");
  answer_reading(tools, r);
  std::vector<AppleDevice> list;
  merge_ideviceinfo(list, tools.tool_path("ideviceinfo"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].battery, usb_battery(70, true));
}

// The reading folds into the first Usb device whose kind is phone, tablet or watch, skipping the
// Bluetooth phone and leaving later phones as they are. A generic name such as "iPad", or "MAC" in
// any case, is replaced, but "My iPhone" stays. A missing model is filled from the product type.
// With no such target, as with only earbuds, a new phone is appended with id "usb:" plus the UDID.
TEST(MergeIdeviceinfo, FoldsIntoTheFirstUsbPhoneTabletOrWatch) {
  struct Case {
    const char* what;
    std::vector<AppleDevice> list;
    std::vector<AppleDevice> expected;
  };
  auto bt_phone = AppleDevice{"bt:1", "iPhone", DeviceKind::Iphone, std::nullopt, ConnectionKind::Bluetooth,
                              std::nullopt, TS};
  auto with_battery = usb("B", "iPhone", DeviceKind::Iphone, "0x12a8", usb_battery(5, false));
  const Case cases[] = {
      {"first of two phones, whatever phone the tool reached",
       {bt_phone, usb("A", "iPhone", DeviceKind::Iphone, "0x12a8"), usb("B", "iPhone", DeviceKind::Iphone, "0x12a8")},
       {bt_phone, usb("A", "Ada's iPhone", DeviceKind::Iphone, "0x12a8", usb_battery(80, false)),
        usb("B", "iPhone", DeviceKind::Iphone, "0x12a8")}},
      {"generic tablet name and missing model",
       {usb("T", "iPad", DeviceKind::Ipad, std::nullopt)},
       {usb("T", "Ada's iPhone", DeviceKind::Ipad, "iPhone14,5", usb_battery(80, false))}},
      {"name Mac is replaced", {usb("M", "MAC", DeviceKind::Watch, "x")},
       {usb("M", "Ada's iPhone", DeviceKind::Watch, "x", usb_battery(80, false))}},
      {"own name and battery stay", {usb("O", "My iPhone", DeviceKind::Iphone, "x"), with_battery},
       {usb("O", "My iPhone", DeviceKind::Iphone, "x", usb_battery(80, false)), with_battery}},
      {"earbuds are not folded into",
       {usb("E", "AirPods", DeviceKind::Airpods, std::nullopt)},
       {usb("E", "AirPods", DeviceKind::Airpods, std::nullopt),
        usb("00008110-001C", "Ada's iPhone", DeviceKind::Iphone, "iPhone14,5", usb_battery(80, false))}},
  };
  for (const auto& c : cases) {
    ToolStandin tools({"ideviceinfo"});
    Reading r;
    r.domain = "BatteryCurrentCapacity: 80\n";
    answer_reading(tools, r);
    auto list = c.list;
    merge_ideviceinfo(list, tools.tool_path("ideviceinfo"));
    // An appended entry carries the time of the merge.
    for (auto& d : list) d.lastSeen = TS;
    EXPECT_EQ(list, c.expected) << c.what;
  }
}

// The name decides first, so "Ada's iPad" (test data) is a tablet despite a phone product type.
// Otherwise the type must start with "iPad" or "Watch", in that case: "iPa", "Wat1" and "ipad8,1"
// all fall back to phone. Without a UDID the id uses the name. Without a name the fallback
// "iPhone" is itself a phone name, so "iPad8,1" still gives a phone.
TEST(MergeIdeviceinfo, KindOfAnAppendedReading) {
  struct Case {
    std::string name, product_type, udid;
    DeviceKind kind;
    std::string id;
  };
  const Case cases[] = {
      {"Ada's iPad", "iPhone14,5", "U1", DeviceKind::Ipad, "usb:U1"},  // the name decides first
      {"Ada's device", "", "U2", DeviceKind::Iphone, "usb:U2"},
      {"Ada's device", "iPa", "U3", DeviceKind::Iphone, "usb:U3"},
      {"Ada's device", "iPad8,1", "U4", DeviceKind::Ipad, "usb:U4"},
      {"Ada's device", "iPad", "U5", DeviceKind::Ipad, "usb:U5"},
      {"Ada's device", "Wat1", "U6", DeviceKind::Iphone, "usb:U6"},
      {"Ada's device", "Watch6,7", "U7", DeviceKind::Watch, "usb:U7"},
      {"Ada's device", "ipad8,1", "U8", DeviceKind::Iphone, "usb:U8"},  // prefixes respect case
      {"Ada's device", "AppleTV5,3", "", DeviceKind::Iphone, "usb:Ada's device"},  // no UDID: the name
      {"", "iPad8,1", "U9", DeviceKind::Iphone, "usb:U9"},  // no name: "iPhone", which names the kind
  };
  for (const auto& c : cases) {
    ToolStandin tools({"ideviceinfo"});
    Reading r;
    r.name = c.name;
    r.product_type = c.product_type;
    r.udid = c.udid;
    answer_reading(tools, r);
    std::vector<AppleDevice> list;
    merge_ideviceinfo(list, tools.tool_path("ideviceinfo"));
    ASSERT_EQ(list.size(), 1u) << c.name << " " << c.product_type;
    EXPECT_EQ(list[0].kind, c.kind) << c.name << " " << c.product_type;
    EXPECT_EQ(list[0].id, c.id);
    EXPECT_EQ(list[0].name, c.name.empty() ? "iPhone" : c.name);
    EXPECT_EQ(list[0].model, c.product_type.empty() ? std::nullopt : std::optional(c.product_type));
    EXPECT_EQ(list[0].connection, ConnectionKind::Usb);
    EXPECT_FALSE(list[0].battery);
  }
}

TEST(MergeIdeviceinfo, AToolThatAnswersNothingChangesNothing) {
  ToolStandin tools({"ideviceinfo"});  // every query fails, as with no phone attached
  std::vector<AppleDevice> tablet{usb("T", "iPad", DeviceKind::Ipad, std::nullopt)};
  auto list = tablet;
  merge_ideviceinfo(list, tools.tool_path("ideviceinfo"));
  EXPECT_EQ(list, tablet);
  std::vector<AppleDevice> empty;
  merge_ideviceinfo(empty, tools.tool_path("ideviceinfo"));
  EXPECT_TRUE(empty.empty());
  // The first query reached no phone: none of the others was made.
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"ideviceinfo -k DeviceName", "ideviceinfo -k DeviceName"}));

  // A phone that lacks only its name still answers the rest.
  ToolStandin nameless({"ideviceinfo"});
  // An empty answer with exit 0 still counts as a reachable phone. All seven queries run and the
  // appended device takes its id from the UDID.
  nameless.answer("ideviceinfo -k DeviceName", "");
  nameless.answer("ideviceinfo -k UniqueDeviceID", "U1\n");
  std::vector<AppleDevice> one;
  merge_ideviceinfo(one, nameless.tool_path("ideviceinfo"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, "usb:U1");
  EXPECT_EQ(nameless.calls().size(), 7u);  // name, type, UDID, battery domain, then three keys
}

// A search result, found or not, is cached for 60 seconds. At t0 plus 59 seconds the old path is
// still returned, though the tool is gone. At exactly 60 seconds the cache has expired and a new
// search returns nullopt. At 61 seconds that cached nullopt is reused, so only two searches are
// made.
TEST(IdeviceinfoLocation, SearchedAgainAtMostOnceAMinute) {
  int searches = 0;
  std::optional<std::string> installed = "/opt/homebrew/bin/ideviceinfo";
  IdeviceinfoLocation location([&] {
    ++searches;
    return installed;
  });
  const auto t0 = IdeviceinfoLocation::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(location.get(t0), installed);
  installed.reset();  // removed meanwhile
  EXPECT_EQ(location.get(t0 + std::chrono::seconds(59)), "/opt/homebrew/bin/ideviceinfo");
  EXPECT_EQ(searches, 1);
  EXPECT_EQ(location.get(t0 + std::chrono::seconds(60)), std::nullopt);
  EXPECT_EQ(location.get(t0 + std::chrono::seconds(61)), std::nullopt);
  EXPECT_EQ(searches, 2);
}

// ---- the tools' text --------------------------------------------------------

TEST(WalkUsbOutput, ReportTextWithABadByteOrNoJson) {
  // The name holds a byte that is invalid UTF-8 between two valid parts.
  const std::string phone = R"({"_name":"Ada)" "\xFF" R"(s iPhone","vendor_id":"0x05ac","product_id":"0x12a8","serial_num":"S1"})";
  struct Case {
    std::string output;
    std::vector<AppleDevice> expected;
  };
  // A good report gives one device with U+FFFD in place of the bad byte. Empty, non-JSON or
  // cut-short output gives nothing rather than a partial list.
  const Case cases[] = {
      {R"({"SPUSBDataType":[)" + phone + "]}",
       {usb("S1", "Ada\uFFFDs iPhone", DeviceKind::Iphone, "0x12a8")}},  // the bad byte costs one character
      {"", {}},
      {"not json", {}},
      {R"({"SPUSBDataType":[)" + phone, {}},  // cut short
  };
  for (const auto& c : cases) {
    std::vector<AppleDevice> out;
    walk_usb_output(c.output, TS, out);
    EXPECT_EQ(out, c.expected) << c.output;
  }
}

// Quotes around "=" values and CR endings are dropped, and a line is split at its first colon
// only, so C is "x: y". Key and value are trimmed, and an invalid byte becomes U+FFFD. Lines with
// an empty key, an empty value or no separator are skipped. The final "A: 3", with no newline,
// replaces the earlier A.
TEST(ParseBatteryDomain, RealOutputAndOddLines) {
  EXPECT_EQ(parse_battery_domain(ToolStandin::read(ORVANITE_TEST_FIXTURES "/macos/ideviceinfo-battery-1.txt")),
            (std::map<std::string, std::string>{{"BatteryCurrentCapacity", "70"},
                                                {"BatteryIsCharging", "true"},
                                                {"ExternalChargeCapable", "true"},
                                                {"ExternalConnected", "true"},
                                                {"FullyCharged", "false"},
                                                {"GasGaugeCapability", "true"},
                                                {"HasBattery", "true"}}));
  EXPECT_EQ(parse_battery_domain("A = \"1\"\r\n: 2\nB:\nno separator\nC: x: y\n  D  :  \xFF  \nA: 3"),
            (std::map<std::string, std::string>{{"A", "3"}, {"C", "x: y"}, {"D", "\uFFFD"}}));
}

// ---- real system_profiler output --------------------------------------------

TEST(RealUsbReports, IntelMacWithAirPodsMaxAndHeadset) {
  // This is a whole system_profiler report walked from its root, and exactly two entries must come
  // out of it.
  json root = json::parse(ToolStandin::read(ORVANITE_TEST_FIXTURES "/macos/usb-1.json"));
  std::vector<AppleDevice> out;
  walk_usb(root, TS, out);
  // The Pixel, hubs, disks, the Touch Bar and the internal keyboard are no
  // devices of ours; the two Apple audio devices are.
  EXPECT_EQ(out, (std::vector<AppleDevice>{usb("************", "AirPods Max", DeviceKind::Airpods, "0x1109"),
                                           usb("************", "Headset", DeviceKind::Headphones, "0x8103")}));
}

TEST(RealUsbReports, XmlReportOfAPhoneAndAnAppleTv) {
  // The same report as system_profiler's JSON form would give it, converted here.
  std::string xml = ToolStandin::read(ORVANITE_TEST_FIXTURES "/macos/usb-2.plist");
  // The pointer is checked before it is handed to PlistPtr, which frees it when the test ends.
  plist_t p = nullptr;
  plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &p);
  ASSERT_TRUE(p);
  PlistPtr plist(p);

  // ioreg's walker finds nothing here: the report has none of the registry's member names.
  std::vector<AppleDevice> from_registry_walker;
  walk_ioreg_usb(p, TS, from_registry_walker);
  EXPECT_TRUE(from_registry_walker.empty());

  // Converts only dicts, arrays and strings, and every other node type becomes null. Dict
  // iteration stops when no value is returned. Each key and string is copied into the JSON and
  // then freed.
  std::function<json(plist_t)> to_json = [&](plist_t n) -> json {
    switch (plist_get_node_type(n)) {
      case PLIST_DICT: {
        json o = json::object();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(n, &it);
        for (;;) {
          char* key = nullptr;
          plist_t v = nullptr;
          plist_dict_next_item(n, it, &key, &v);
          if (!v) break;
          o[key] = to_json(v);
          free(key);
        }
        free(it);
        return o;
      }
      case PLIST_ARRAY: {
        json a = json::array();
        for (uint32_t i = 0; i < plist_array_get_size(n); ++i) a.push_back(to_json(plist_array_get_item(n, i)));
        return a;
      }
      case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(n, &s);
        json v = s;
        free(s);
        return v;
      }
      default:
        return nullptr;
    }
  };
  // Nesting the converted tree under SPUSBDataType gives walk_usb the same shape as the JSON
  // report.
  json root_json = {{"SPUSBDataType", to_json(p)}};
  std::vector<AppleDevice> out;
  walk_usb(root_json, TS, out);
  // Product id 0x12a8 lies in the phone range, so the Apple TV is listed as a phone too.
  EXPECT_EQ(out, (std::vector<AppleDevice>{
                     usb("82f1fb5c8362ee9eb89a9c2c6829fa0563ffffff", "AppleTV", DeviceKind::Iphone, "0x12a8"),
                     usb("f0f9f44e7c2dafbae53d1a83fe27c37418ffffff", "iPhone", DeviceKind::Iphone, "0x12a8")}));
}
