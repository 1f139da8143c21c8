#include "platform/macos/usb_devicectl.h"

#include <gtest/gtest.h>

#include "tool_standin.h"

using namespace orvanite::platform::macos;
using orvanite::models::AppleDevice;
using orvanite::models::ConnectionKind;
using orvanite::models::DeviceKind;
using nlohmann::json;

namespace {

// Fixes every other field, so expected and actual devices differ only in id, name, kind and model.
AppleDevice usb(std::string id, std::string name, DeviceKind kind, std::optional<std::string> model) {
  return AppleDevice{std::move(id), std::move(name), kind, std::move(model), ConnectionKind::Usb, std::nullopt, "t"};
}

CoreDeviceInfo record(std::string name, std::string udid, std::string serial, std::optional<std::string> marketing,
                      std::optional<std::string> product) {
  return CoreDeviceInfo{std::move(name), std::move(udid), std::move(serial), std::move(marketing), std::move(product)};
}

// Builds the document shape core_devices_from_json expects, with a success outcome under info and
// the device array under result.devices.
json document(json devices) { return {{"info", {{"outcome", "success"}}}, {"result", {{"devices", devices}}}}; }

// json::parse throws if the fixture is not valid JSON, which fails the test instead of yielding an
// empty list.
json fixture(const char* name) {
  return json::parse(ToolStandin::read(std::string(ORVANITE_TEST_FIXTURES "/macos/") + name));
}

// Points the system temporary directory at a fresh directory for one test.
class TempDir {
 public:
  // mkdtemp fills in the XXXXXX of the template in place. Whether TMPDIR was set at all is
  // recorded separately, so the destructor can unset it rather than set it to an empty value.
  TempDir() {
    char tmpl[] = "/tmp/orvanite-tmpdir-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~TempDir() {
    had_ ? ::setenv("TMPDIR", old_.c_str(), 1) : ::unsetenv("TMPDIR");
    std::filesystem::remove_all(dir_);
  }
  // Lets a test confirm that list_core_devices removed the result file it created under TMPDIR.
  bool empty() const { return std::filesystem::is_empty(dir_); }

 private:
  std::filesystem::path dir_;
  std::string old_;
  bool had_ = false;
};

}  // namespace

TEST(NormalizeIdToken, KeepsLowerCaseLettersAndDigits) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only "usb:" prefixes after leading whitespace are dropped, and they may repeat. Upper-case
  // "USB:" and a "usb:" after other text keep their letters and lose only the colon: "x usb:1"
  // gives "xusb1".
  const Case cases[] = {
      {"usb:00008110-001C108C0132401E", "00008110001c108c0132401e"},
      {"USB:ABC", "usbabc"},
      {"usb:", ""},
      {" usb:usb:a-b\n", "ab"},
      {"x usb:1", "xusb1"},
      {"\xC3\x9Cn\xC3\xAF-1", "n1"},  // only ASCII letters survive
  };
  // Streaming c.in names the failing input in the message.
  for (const auto& c : cases) EXPECT_EQ(normalize_id_token(c.in), c.out) << c.in;
}

TEST(CoreDevicesFromJson, SelectsPhoneTabletAndWatchRecords) {
  struct Case {
    const char* what;
    json element;
    std::vector<CoreDeviceInfo> expected;
  };
  // Names and marketing names are trimmed, while udid and serial go through the token normalizer
  // ("0000-ABC" gives "0000abc"). The platform is compared without letter case, and only iOS,
  // iPadOS and watchOS pass. A udid that is not text falls back to the identifier, then to the
  // first host name long enough, cut at its first dot. An empty productType becomes nullopt, and a
  // record with no udid and a blank marketing name is dropped.
  const Case cases[] = {
      {"full record, trimmed",
       {{"deviceProperties", {{"name", " Ada's iPhone "}}},
        {"hardwareProperties",
         {{"platform", "iOS"}, {"udid", "0000-ABC"}, {"serialNumber", "C7L-T"}, {"marketingName", " iPhone 15 "},
          {"productType", "iPhone16,1"}}}},
       {record("Ada's iPhone", "0000abc", "c7lt", "iPhone 15", "iPhone16,1")}},
      {"platform letter case is ignored", {{"hardwareProperties", {{"platform", "IOS"}, {"udid", "U"}}}},
       {record("", "u", "", std::nullopt, std::nullopt)}},
      {"macOS is skipped", {{"hardwareProperties", {{"platform", "macOS"}, {"udid", "U"}}}}, {}},
      {"visionOS is skipped", {{"hardwareProperties", {{"platform", "xrOS"}, {"udid", "U"}}}}, {}},
      {"platform not text", {{"hardwareProperties", {{"platform", 1}, {"udid", "U"}}}}, {}},
      {"udid from the identifier",
       {{"identifier", "35C5-DE54"}, {"hardwareProperties", {{"platform", "watchOS"}, {"udid", 5}}}},
       {record("", "35c5de54", "", std::nullopt, std::nullopt)}},
      {"udid from the first long host name",
       {{"hardwareProperties", {{"platform", "iPadOS"}, {"marketingName", "iPad Air"}, {"productType", ""}}},
        {"connectionProperties",
         {{"potentialHostnames",
           {"short.local", 7, "0000-8110-001C108C0132401E.coredevice.local", "0097E50040E1484293ED89C7D7E25655"}}}}},
       {record("", "00008110001c108c0132401e", "", "iPad Air", std::nullopt)}},
      {"nothing to show", {{"hardwareProperties", {{"platform", "iOS"}, {"marketingName", "  "}}}}, {}},
      {"not an object", "iOS", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core_devices_from_json(document(json::array({c.element}))), c.expected) << c.what;
  }
  // A top-level array, devices that are not an array, and a result that is not an object all give
  // nullopt. An empty devices array gives an empty vector instead, as the list tests show.
  EXPECT_EQ(core_devices_from_json(json::array()), std::nullopt);
  EXPECT_EQ(core_devices_from_json({{"result", {{"devices", json::object()}}}}), std::nullopt);
  EXPECT_EQ(core_devices_from_json({{"result", "x"}}), std::nullopt);
}

TEST(CoreDevicesFromJson, RealDeviceLists) {
  EXPECT_EQ(core_devices_from_json(fixture("devicectl-1.json")),
            (std::vector<CoreDeviceInfo>{
                record("xx's iPhone", "00008110001c108c0132401e", "c7ltwmc263", "iPhone 13 Pro Max", "iPhone14,3"),
                record("", "00008301f0918da12298c02e", "kfkqc1ywk1", "Apple Watch Series 7", "Watch6,7"),
                record("iPhone", "000081200014485601e3c01e", "l7yt7hc7v5", "iPhone 14 Pro", "iPhone15,2")}));
  // A watch with no serial or marketing name still appears, with an empty serial and nullopt
  // marketing name.
  EXPECT_EQ(core_devices_from_json(fixture("devicectl-2.json")),
            (std::vector<CoreDeviceInfo>{
                record("Alex iPad", "000080270018084c1122002e", "dmpxmc9tkd6j", "iPad Pro (11-inch)", "iPad8,1"),
                record("Alex's iPhone", "00008120001109881103c01e", "l6k3v77n1v", "iPhone 14 Pro", "iPhone15,2"),
                record("My Watch", "00008301f856eaf4350da92f", "", std::nullopt, "Watch6,15")}));
  // The Vision Pro (xrOS) is none of ours.
  EXPECT_EQ(core_devices_from_json(fixture("devicectl-3.json")),
            (std::vector<CoreDeviceInfo>{
                record("my-iphone", "0000811000015d4e1439801e", "txh6v2hljq", "iPhone 13 Pro", "iPhone14,2")}));
}

TEST(CoreDevicesFromOutput, TheToolsTextAsItIs) {
  const std::string real = ToolStandin::read(ORVANITE_TEST_FIXTURES "/macos/devicectl-1.json");
  EXPECT_EQ(core_devices_from_output(real), core_devices_from_json(json::parse(real)));
  // The 0xFF byte is not valid UTF-8, and the expected record shows it becoming U+FFFD instead of
  // failing the parse.
  const std::string element = R"({"deviceProperties":{"name":"Ada)" "\xFF" R"(s iPhone"},)"
                              R"("hardwareProperties":{"platform":"iOS","udid":"U1"}})";
  EXPECT_EQ(core_devices_from_output(R"({"result":{"devices":[)" + element + "]}}"),
            (std::vector<CoreDeviceInfo>{record("Ada\uFFFDs iPhone", "u1", "", std::nullopt, std::nullopt)}));
  // Text that is not JSON, and empty text, give nullopt rather than an empty list.
  EXPECT_EQ(core_devices_from_output("devicectl: error"), std::nullopt);
  EXPECT_EQ(core_devices_from_output(""), std::nullopt);
}

TEST(MergeCoreDeviceInfo, RealDeviceListEnrichesTheWiredPhoneAndTheWatch) {
  // USB serials of these models are the UDID without its dash.
  std::vector<AppleDevice> list{usb("usb:000081200014485601E3C01E", "iPhone", DeviceKind::Iphone, "0x12a8"),
                                usb("usb:00008301F0918DA12298C02E", "Apple Watch", DeviceKind::Watch, "0x12a0"),
                                usb("usb:00008110FFFFFFFFFFFFFFFF", "iPhone", DeviceKind::Iphone, "0x12a8")};
  // The third device's id matches no record, so its model placeholder "0x12a8" survives. The watch
  // record's name is empty, so "Apple Watch" stays.
  merge_core_device_info(list, *core_devices_from_json(fixture("devicectl-1.json")));
  EXPECT_EQ(list, (std::vector<AppleDevice>{
                      usb("usb:000081200014485601E3C01E", "iPhone", DeviceKind::Iphone, "iPhone 14 Pro"),
                      usb("usb:00008301F0918DA12298C02E", "Apple Watch", DeviceKind::Watch, "Apple Watch Series 7"),
                      usb("usb:00008110FFFFFFFFFFFFFFFF", "iPhone", DeviceKind::Iphone, "0x12a8")}));
}

TEST(MergeCoreDeviceInfo, MatchesByUdidOrSerialAndReplacesOnlyPlaceholders) {
  const std::vector<CoreDeviceInfo> records{
      record("Ada's iPhone", "00008110001c108c0132401e", "c7ltwmc263", "iPhone 13 Pro Max", "iPhone14,3"),
      record("", "00008301f0918da12298c02e", "kfkqc1ywk1", std::nullopt, "Watch6,7"),
      record("Second", "00008110001c108c0132401e", "", "Other", "Other1,1"),
  };
  struct Case {
    AppleDevice in;
    AppleDevice out;
  };
  // These cases are traced against the records above. The second matches because "0132401e" is
  // contained in a udid; the first record wins over "Second", the kind is not compared with the
  // record, the padded " Apple Watch " counts as a placeholder name, and the all-hex "12A8" counts
  // as a placeholder model. The third matches on the serial, and because that record's name is
  // empty it fills only the model. A custom name and a non-hex model are kept. "MAC" and " 0X"
  // count as placeholders. An empty id matches nothing, even the empty serial, and AirPods are
  // never merged.
  const Case cases[] = {
      {usb("usb:00008110-001C108C0132401E", "iPhone", DeviceKind::Iphone, "0x12a8"),
       usb("usb:00008110-001C108C0132401E", "Ada's iPhone", DeviceKind::Iphone, "iPhone 13 Pro Max")},
      {usb("usb:0132401E", " Apple Watch ", DeviceKind::Watch, "12A8"),  // part of the udid; all-hex model
       usb("usb:0132401E", "Ada's iPhone", DeviceKind::Watch, "iPhone 13 Pro Max")},
      {usb("usb:KFKQC1YWK1", "Apple Watch", DeviceKind::Watch, std::nullopt),  // serial; no name to give
       usb("usb:KFKQC1YWK1", "Apple Watch", DeviceKind::Watch, "Watch6,7")},
      {usb("usb:00008110-001C108C0132401E", "My iPhone", DeviceKind::Iphone, "iPhone14,5"),
       usb("usb:00008110-001C108C0132401E", "My iPhone", DeviceKind::Iphone, "iPhone14,5")},
      {usb("usb:00008110-001C108C0132401E", "MAC", DeviceKind::Ipad, " 0X"),
       usb("usb:00008110-001C108C0132401E", "Ada's iPhone", DeviceKind::Ipad, "iPhone 13 Pro Max")},
      {usb("usb:kfkqc1ywk", "iPhone", DeviceKind::Iphone, "0x12a8"),  // a serial must be equal, not contained
       usb("usb:kfkqc1ywk", "iPhone", DeviceKind::Iphone, "0x12a8")},
      {usb("usb:", "iPhone", DeviceKind::Iphone, ""), usb("usb:", "iPhone", DeviceKind::Iphone, "")},
      {usb("usb:00008110-001C108C0132401E", "AirPods", DeviceKind::Airpods, "0x2002"),
       usb("usb:00008110-001C108C0132401E", "AirPods", DeviceKind::Airpods, "0x2002")},
  };
  for (const auto& c : cases) {
    std::vector<AppleDevice> list{c.in};
    merge_core_device_info(list, records);
    EXPECT_EQ(list[0], c.out) << c.in.id << " " << c.in.name;
  }
  // A Bluetooth device with a matching udid is left untouched, so only USB entries are enriched.
  std::vector<AppleDevice> bt{usb("usb:00008110001C108C0132401E", "iPhone", DeviceKind::Iphone, std::nullopt)};
  bt[0].connection = ConnectionKind::Bluetooth;
  auto unchanged = bt;
  merge_core_device_info(bt, records);
  EXPECT_EQ(bt, unchanged);
}

TEST(ListCoreDevices, ReadsTheResultFileOrStandardOutputAndRemovesTheFile) {
  const std::string doc = document(json::array({{{"hardwareProperties", {{"platform", "iOS"}, {"udid", "U1"}}}}})).dump();
  const std::vector<CoreDeviceInfo> one{record("", "u1", "", std::nullopt, std::nullopt)};
  struct Case {
    const char* what;
    std::string script;  // the xcrun stand-in; $6 is the result file
    std::optional<std::vector<CoreDeviceInfo>> expected;
  };
  // The file is used whatever the exit status. Standard output is read only when the file is empty
  // and the status is 0. A file that is not JSON gives nullopt even though standard output holds a
  // valid list. A tool that deletes and rewrites the file is still read, because the file is
  // opened by path afterwards.
  const Case cases[] = {
      {"file", "cat > \"$6\" <<'E'\n" + doc + "\nE\n", one},
      {"file used whatever the status", "cat > \"$6\" <<'E'\n" + doc + "\nE\nexit 3\n", one},
      {"standard output when the file is empty", "cat <<'E'\n" + doc + "\nE\n", one},
      {"standard output needs status 0", "cat <<'E'\n" + doc + "\nE\nexit 1\n", std::nullopt},
      {"file not JSON", "echo 'devicectl: error' > \"$6\"\ncat <<'E'\n" + doc + "\nE\n", std::nullopt},
      {"no device list", "echo '{\"result\":{}}' > \"$6\"\n", std::nullopt},
      {"empty device list", "echo '{\"result\":{\"devices\":[]}}' > \"$6\"\n", std::vector<CoreDeviceInfo>{}},
      {"file replaced by the tool", "rm -f \"$6\"; cat > \"$6\" <<'E'\n" + doc + "\nE\n", one},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ToolStandin tools({"xcrun"});
    tools.script("xcrun", "#!/bin/sh\n"
                          "[ \"$1 $2 $3 $4\" = \"devicectl list devices --json-output\" ] || exit 9\n"
                          "case \"$5\" in */orvanite-devicectl-*.json) ;; *) exit 9;; esac\n"
                          "set -- \"$@\" \"$5\"\n" + c.script);
    EXPECT_EQ(list_core_devices(), c.expected) << c.what;
    // The result file is removed in every case, including failures.
    EXPECT_TRUE(tmp.empty()) << c.what;
  }
}

TEST(ListCoreDevices, MissingToolGivesNothingAndLeavesNoFile) {
  TempDir tmp;
  ToolStandin tools({});
  // PATH is saved and then pointed at a nonexistent directory so xcrun cannot be found. It is
  // restored before the temporary directory is checked.
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(list_core_devices(), std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
  // A failed launch still leaves no result file behind.
  EXPECT_TRUE(tmp.empty());
}
