// The settings store: load with defaults where the record does not read and
// field defaults where only some fields do, copies kept of what did not read,
// set/update with their write-through (through symbolic links, whole even
// when killed), the file's layout and the install id.
#include "settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "app_double.h"
#include "models_json.h"

namespace {

using namespace orvanite;
using orvanite::testing::FakeApp;
namespace fs = std::filesystem;
using models::AppSettings;

// Reads the file byte for byte into a string; a path that cannot be opened reads as an empty
// string, because nothing is copied out of an unopened buffer.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so it is closed and flushed at the end of this statement, before the
// caller loads anything; binary mode keeps the bytes exact, and an existing file is truncated
// first.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The copies kept of a store file "<name>.unreadable-<UTC time>" in dir.
std::vector<fs::path> kept_copies(const fs::path& dir, const std::string& name = "settings.json") {
  // The rfind at position zero is a starts-with test, so only names beginning with the given name
  // plus ".unreadable-" count, and a bare "settings.json" does not.
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(name + ".unreadable-", 0) == 0) out.push_back(e.path());
  // Sorting makes the result independent of directory_iterator's unspecified order, so a test can
  // index the copies.
  std::sort(out.begin(), out.end());
  return out;
}

// Settings that differ from the defaults in every kind of field.
AppSettings sample_settings() {
  // Starting from the defaults means every field not named below keeps its default, which the
  // update test relies on for launchAtLogin.
  AppSettings s = AppSettings::default_();
  s.locale = models::LocalePreference::Tr;
  s.pollIntervalMs = 5000;  // out of range: loading must not clamp
  // The spaces around the name are part of the value: the round trip in the first test compares
  // equal, so loading keeps them.
  s.tray.fontFamily = "  Menlo  ";
  s.fanModes = {{1, models::FanControlPref::FullPower}, {0, models::FanControlPref::Auto}};
  s.popup.sizes = {{"memory", "lg"}, {"cpuTemp", "sm"}};
  s.usageDataEnabled = false;
  return s;
}

// Whether every object in the text lists its members in sorted order.
bool keys_sorted(const nlohmann::ordered_json& j) {
  // Works on ordered_json because it keeps members in file order; a plain json object would
  // already be sorted and the check would prove nothing.
  if (j.is_object()) {
    std::string previous;
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      // Strict less-than, so a repeated key also fails: for {"b":1,"a":2}, at "a" the previous "b"
      // is not less than "a" and the result is false.
      if (!first && !(previous < it.key())) return false;
      previous = it.key();
      first = false;
      // Recurses into member values and array elements, so nested objects such as "tray" are
      // checked too; scalars are sorted trivially.
      if (!keys_sorted(it.value())) return false;
    }
  } else if (j.is_array()) {
    for (const auto& e : j)
      if (!keys_sorted(e)) return false;
  }
  // Reached for scalars, empty objects and arrays, and containers whose members all passed.
  return true;
}

TEST(SettingsStore, SetWritesTheWholeRecordSortedAndPrettyAndLoadsBack) {
  FakeApp app;
  settings::SettingsState state(AppSettings::default_());
  // The first save creates the file, so the second one below is checked as a replacement of an
  // existing record.
  auto first = state.set(app, AppSettings::default_());
  ASSERT_TRUE(first) << first.error();
  auto stored = state.set(app, sample_settings());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, sample_settings());
  EXPECT_EQ(state.get(), sample_settings());

  // The second save fully replaces the first, at once (no waiting for the auto-save).
  std::string text = read_text(app.data_dir() / "settings.json");
  auto file = nlohmann::ordered_json::parse(text);
  // Parsed as ordered_json so the order on disk, not a re-sorted one, is what keys_sorted sees.
  EXPECT_TRUE(keys_sorted(file["settings"])) << text;
  // Converted to plain json so the comparison ignores member order, which was checked separately
  // above.
  EXPECT_EQ(nlohmann::json(file["settings"]), json::to_stored(sample_settings()));
  // dump(2) writes two-space indentation and no trailing newline, so equality means the file has
  // exactly that form, byte for byte.
  EXPECT_EQ(text, nlohmann::json::parse(text).dump(2)) << "two-space pretty form";
  // "tray" sits two levels deep, under "settings", so its members are indented six spaces; this
  // checks nested objects are expanded one member per line.
  EXPECT_NE(text.find("\"tray\": {\n      \""), std::string::npos) << text;

  // A later run reads the file afresh.
  FakeApp next;
  // A fresh app with only the copied file has nothing in memory, so this load can only come from
  // the bytes on disk.
  fs::copy_file(app.data_dir() / "settings.json", next.data_dir() / "settings.json");
  EXPECT_EQ(settings::load_settings(next), sample_settings());
}

TEST(SettingsStore, UpdateChangesInPlaceAndWritesThrough) {
  FakeApp app;
  settings::SettingsState state(sample_settings());
  // sample_settings leaves launchAtLogin at its default, and flipping it yields the true that the
  // expectation below sets.
  auto stored = state.update(app, [](AppSettings& s) { s.launchAtLogin = !s.launchAtLogin; });
  ASSERT_TRUE(stored) << stored.error();
  AppSettings expected = sample_settings();
  expected.launchAtLogin = true;
  EXPECT_EQ(*stored, expected);
  EXPECT_EQ(state.get(), expected);
  auto file = nlohmann::json::parse(read_text(app.data_dir() / "settings.json"));
  EXPECT_EQ(file["settings"]["launchAtLogin"], true);
}

TEST(SettingsStore, LoadFallsBackToDefaultsForTheWholeRecord) {
  // A compact dump of the good record, used after the loop inside a file that also carries an
  // unknown member.
  std::string good = json::to_stored(sample_settings()).dump();
  nlohmann::json missing_key = json::to_stored(sample_settings());
  missing_key.erase("pollIntervalMs");
  nlohmann::json missing_tray_key = json::to_stored(sample_settings());
  missing_tray_key["tray"].erase("showIcon");
  // Each case names the file content, or none, and the reason text the loader must print; a null
  // reason means loading is silent and keeps no copy.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    const char* said;                 // the reader's message on standard error; none when nothing did not read
  } cases[] = {
      {"no file", std::nullopt, nullptr},
      {"no settings member", "{\"installId\": \"x\"}", nullptr},
      {"a required key missing", "{\"settings\": " + missing_key.dump() + "}", "missing field `pollIntervalMs`"},
      {"a required key of the tray missing", "{\"settings\": " + missing_tray_key.dump() + "}",
       "missing field `showIcon`"},
      {"settings of the wrong type", "{\"settings\": \"" + std::string("dark") + "\"}",
       "invalid type: string \"dark\", expected struct AppSettings"},
      {"a positional record too short",
       "{\"settings\": [\"tr\", true, 5000, {\"showIcon\": true, \"metrics\": [], \"separator\": \"\"}]}",
       "invalid length 4, expected struct AppSettings with 12 elements"},
  };
  // Each case gets its own app and directory, so copies and messages from one case cannot show up
  // in another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    fs::path file = app.data_dir() / "settings.json";
    // With no file content, nothing is written, and the loader must not create the file either.
    if (c.file) write_text(file, *c.file);
    ::testing::internal::CaptureStderr();
    // Every case falls back to the defaults as a whole, even where only one key is missing or
    // wrong.
    EXPECT_EQ(settings::load_settings(app), AppSettings::default_());
    std::string said = ::testing::internal::GetCapturedStderr();
    // Loading writes nothing back.
    if (c.file) EXPECT_EQ(read_text(file), *c.file);
    else EXPECT_FALSE(fs::exists(file));
    auto copies = kept_copies(app.data_dir());
    // A missing file or a file without "settings" is not an error: nothing is said and nothing is
    // kept.
    if (!c.said) {
      EXPECT_EQ(said, "");
      EXPECT_TRUE(copies.empty());
      // Skips the copy checks, which only apply when a reason was expected.
      continue;
    }
    // The next save would overwrite the record: a copy is kept, and said.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text(copies[0]), *c.file);
    // The whole message is one line naming the reason and the path of the kept copy.
    EXPECT_EQ(said, fmt::format("orvanite: the stored settings cannot be read ({}); the defaults are in use; kept a "
                                "copy of the file as {}\n",
                                c.said, copies[0].string()));
  }
  // An unknown top-level member next to a good record is ignored: the record reads and no copy is
  // kept.
  FakeApp app;
  write_text(app.data_dir() / "settings.json", "{\"settings\": " + good + ", \"other\": 1}");
  EXPECT_EQ(settings::load_settings(app), sample_settings());
  EXPECT_TRUE(kept_copies(app.data_dir()).empty());
}

// Here the file itself is not a readable JSON object, as opposed to a readable file whose record
// is bad.
TEST(SettingsStore, AFileThatDoesNotReadIsKeptAsACopyWithOneLine) {
  struct Case {
    const char* name;
    std::string file;
    const char* reason;  // part of the reader's message
  } cases[] = {
      {"truncated", "{\n  \"settings\": {\n    \"locale\": \"tr\",\n    \"pollInt", "parse error at line 4"},
      {"empty", "", "unexpected end of input"},
      {"an array", "[1, 2]", "the file holds a JSON array, not an object"},
      {"a string", "\"settings\"", "the file holds a JSON string, not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    fs::path file = app.data_dir() / "settings.json";
    write_text(file, c.file);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(settings::load_settings(app), AppSettings::default_());
    EXPECT_EQ(read_text(file), c.file) << "loading writes nothing back";
    // Loading the id after the settings makes it replace the unreadable file with a new one
    // holding only the id.
    std::string id = settings::load_install_id(app);
    std::string said = ::testing::internal::GetCapturedStderr();

    auto copies = kept_copies(app.data_dir());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text(copies[0]), c.file);
    // The suffix is a UTC timestamp of eight digits, a T, six digits and a Z, so copies made in
    // different seconds get different names.
    EXPECT_TRUE(std::regex_match(copies[0].filename().string(),
                                 std::regex(R"(settings\.json\.unreadable-\d{8}T\d{6}Z)")))
        << copies[0];
    // The new install id replaced the file; the copy beside it keeps the old bytes.
    EXPECT_EQ(nlohmann::json::parse(read_text(file)), nlohmann::json({{"installId", id}}));
    // One line, naming the copy and saying why.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // The message starts with the path of the unreadable file and carries the parser's reason
    // after it.
    EXPECT_EQ(said.rfind("orvanite: cannot read " + file.string() + ": ", 0), 0u) << said;
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    // The copy's full path appears in the line, so a user can find it.
    EXPECT_NE(said.find("kept it as " + copies[0].string()), std::string::npos) << said;
  }
}

// Settings that differ from the defaults in all twelve fields.
AppSettings every_field_set() {
  // Each of the twelve fields is changed, matching the twelve elements the positional form in the
  // earlier test expects.
  AppSettings s = AppSettings::default_();
  s.locale = models::LocalePreference::Tr;
  s.launchAtLogin = true;
  s.pollIntervalMs = 750;
  s.tray.showIcon = false;
  s.tray.metrics = {models::TrayMetric::CpuTemp, models::TrayMetric::Network};
  s.tray.separator = " | ";
  s.tray.fontSizePt = 13;
  s.tray.temperatureUnit = models::TemperatureUnit::Fahrenheit;
  s.checkUpdatesOnLaunch = true;
  s.design = models::DesignTheme::Pulse;
  s.appearance = models::AppearanceMode::Dark;
  s.accentColor = "#112233";
  s.softGlass = false;
  s.fanModes = {{1, models::FanControlPref::FullPower}};
  s.popup.widgets = {models::TrayMetric::Memory};
  s.popup.sizes = {{"memory", "lg"}};
  s.usageDataEnabled = false;
  return s;
}

TEST(SettingsStore, FieldsThatDoNotReadTakeTheirDefaultsAndTheOthersKeepTheirs) {
  const AppSettings stored = every_field_set();
  const AppSettings defaults = AppSettings::default_();
  // Because the stored popup differs from the default one, the popup sizes case would catch a
  // loader that reset the whole popup instead of just its sizes.
  ASSERT_NE(stored.popup, defaults.popup);
  struct Case {
    // A pointer such as "/tray/temperatureUnit" reaches a nested field; a nested field's message
    // names it with dots, as in "tray.temperatureUnit".
    const char* pointer;  // the field, as a JSON pointer into "settings"
    nlohmann::json value;
    std::function<void(AppSettings&)> expect;  // what the field reads as
    const char* said;
  } cases[] = {
      {"/pollIntervalMs", "fast", [&](AppSettings& s) { s.pollIntervalMs = defaults.pollIntervalMs; },
       "pollIntervalMs: invalid type: string \"fast\", expected u64"},
      {"/design", "neon", [&](AppSettings& s) { s.design = defaults.design; },
       "design: unknown variant `neon`, expected one of `glass`, `densePro`, `refined`, `soft`, `pulse`"},
      {"/design", nullptr, [&](AppSettings& s) { s.design = defaults.design; }, "design: invalid type: null"},
      {"/locale", "fr", [&](AppSettings& s) { s.locale = defaults.locale; }, "locale: unknown variant `fr`"},
      {"/tray/temperatureUnit", "kelvin",
       [&](AppSettings& s) { s.tray.temperatureUnit = defaults.tray.temperatureUnit; },
       "tray.temperatureUnit: unknown variant `kelvin`, expected `celsius` or `fahrenheit`"},
      {"/tray/metrics", nlohmann::json({"macCharge", "warpDrive"}),
       [&](AppSettings& s) { s.tray.metrics = defaults.tray.metrics; }, "tray.metrics: unknown variant `warpDrive`"},
      {"/tray", "compact", [&](AppSettings& s) { s.tray = defaults.tray; },
       "tray: invalid type: string \"compact\", expected struct TraySettings"},
      {"/fanModes", nlohmann::json({{"1", "turbo"}}), [&](AppSettings& s) { s.fanModes = defaults.fanModes; },
       "fanModes: unknown variant `turbo`"},
      {"/popup/sizes", 7, [&](AppSettings& s) { s.popup.sizes = {}; }, "popup.sizes: invalid type: integer `7`"},
      {"/usageDataEnabled", "no", [&](AppSettings& s) { s.usageDataEnabled = defaults.usageDataEnabled; },
       "usageDataEnabled: invalid type: string \"no\", expected a boolean"},
  };
  for (const auto& c : cases) {
    // Traces each case by pointer and value, since some pointers (such as "/design") appear more
    // than once.
    SCOPED_TRACE(std::string(c.pointer) + " = " + c.value.dump());
    // The file also holds an id, so only the settings record is damaged.
    nlohmann::json file{{"installId", "3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5c"}, {"settings", json::to_stored(stored)}};
    // Replaces just the one field inside "settings", leaving every other field as every_field_set
    // made it.
    file["settings"][nlohmann::json::json_pointer(c.pointer)] = c.value;
    const std::string text = file.dump(2);
    AppSettings expected = stored;
    // Only the damaged field changes in the expected value; for "/tray" that is the whole tray,
    // for "/popup/sizes" an empty map rather than the default sizes.
    c.expect(expected);

    FakeApp app;
    write_text(app.data_dir() / "settings.json", text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(settings::load_settings(app), expected);
    std::string said = ::testing::internal::GetCapturedStderr();
    // As with a whole-record failure, loading leaves the file's bytes as they were.
    EXPECT_EQ(read_text(app.data_dir() / "settings.json"), text);
    auto copies = kept_copies(app.data_dir());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text(copies[0]), text);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // A different opening than for a whole-record failure, so the message tells which of the two
    // fallbacks happened.
    EXPECT_EQ(said.rfind("orvanite: some stored settings cannot be read and take their defaults (", 0), 0u) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    // The line names the copy, just as the whole-record message does.
    EXPECT_NE(said.find("kept a copy of the file as " + copies[0].string()), std::string::npos) << said;

    // A second start with the same file keeps no second copy.
    ::testing::internal::CaptureStderr();
    // A second run that finds the same damaged file, with the copy from the first run already
    // beside it.
    FakeApp next;
    write_text(next.data_dir() / "settings.json", text);
    // Copies the earlier copy under its own name, so the directory looks as it would after the
    // first start.
    fs::copy_file(copies[0], next.data_dir() / copies[0].filename());
    EXPECT_EQ(settings::load_settings(next), expected);
    (void)::testing::internal::GetCapturedStderr();
    // The count stays one: the second start keeps no further copy of the same file; what it
    // printed is discarded unchecked.
    EXPECT_EQ(kept_copies(next.data_dir()).size(), 1u);
  }
}

TEST(SettingsStore, SavesThroughASymlinkToItsTarget) {
  const std::string id = "3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5c";
  const std::string old_text =
      nlohmann::json{{"installId", id}, {"settings", json::to_stored(AppSettings::default_())}}.dump(2);
  struct Case {
    const char* name;
    // Each case makes settings.json a link to the target, by some route, and returns the text
    // read_symlink must still give after a save.
    std::function<fs::path(const fs::path& dir, const fs::path& target)> link;  // makes the link, gives its text
  } cases[] = {
      {"relative link",
       [](const fs::path& dir, const fs::path&) {
         // A relative link is resolved from the link's own directory, so this text reaches
         // dotfiles/orvanite.json.
         fs::create_symlink("dotfiles/orvanite.json", dir / "settings.json");
         return fs::path("dotfiles/orvanite.json");
       }},
      {"absolute link",
       [](const fs::path& dir, const fs::path& target) {
         fs::create_symlink(target, dir / "settings.json");
         return target;
       }},
      {"link to a link",
       [](const fs::path& dir, const fs::path&) {
         // Two hops: settings.json points at middle.json, which points at the target; only the
         // outer link's text is returned and checked.
         fs::create_symlink("dotfiles/orvanite.json", dir / "middle.json");
         fs::create_symlink("middle.json", dir / "settings.json");
         return fs::path("middle.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    fs::create_directories(app.data_dir() / "dotfiles");
    const fs::path target = app.data_dir() / "dotfiles" / "orvanite.json";
    write_text(target, old_text);
    const fs::path link_text = c.link(app.data_dir(), target);

    // The id is read through the link from the target's content.
    EXPECT_EQ(settings::load_install_id(app), id);
    settings::SettingsState state(settings::load_settings(app));
    // The save must go through every hop to the file at the end of the chain.
    ASSERT_TRUE(state.set(app, sample_settings()));

    // The link is still a link with the same text, so the save wrote to the target and did not put
    // a regular file in the link's place.
    ASSERT_TRUE(fs::is_symlink(app.data_dir() / "settings.json"));
    EXPECT_EQ(fs::read_symlink(app.data_dir() / "settings.json"), link_text);
    auto file = nlohmann::json::parse(read_text(target));
    // The target holds the new settings and the id it had before, so the save merged into the
    // existing record.
    EXPECT_EQ(file["settings"], json::to_stored(sample_settings()));
    EXPECT_EQ(file["installId"], id);
    // Neither the link's directory nor the target's may keep a file with ".tmp-" in its name after
    // the save.
    for (const fs::path& dir : {app.data_dir(), app.data_dir() / "dotfiles"})
      for (auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }

  // A damaged target is kept beside the target, and the link stays.
  FakeApp app;
  fs::create_directories(app.data_dir() / "dotfiles");
  // A truncated record, so reading the id finds the target unreadable.
  write_text(app.data_dir() / "dotfiles" / "orvanite.json", "{\"settings\": ");
  fs::create_symlink("dotfiles/orvanite.json", app.data_dir() / "settings.json");
  ::testing::internal::CaptureStderr();
  // The message this prints is discarded; the earlier test checks its content.
  std::string new_id = settings::load_install_id(app);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fs::is_symlink(app.data_dir() / "settings.json"));
  // The link stays and the target now holds only the new id.
  EXPECT_EQ(nlohmann::json::parse(read_text(app.data_dir() / "dotfiles" / "orvanite.json")),
            nlohmann::json({{"installId", new_id}}));
  // The copy sits beside the target, named after the target's file name, not after the link.
  auto copies = kept_copies(app.data_dir() / "dotfiles", "orvanite.json");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_text(copies[0]), "{\"settings\": ");
}

TEST(SettingsStore, StaleTemporaryFilesOfEndedProcessesAreRemovedAtStart) {
  // The child exits at once and is reaped below, so its pid names a process that has ended.
  pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

  FakeApp app;
  const fs::path dir = app.data_dir();
  const std::string stale = fmt::format("settings.json.tmp-{}", ended);
  // The test process's parent is still running, so its pid stands for a writer that is alive.
  const std::string running = fmt::format("settings.json.tmp-{}", ::getppid());  // a live writer
  // Each of these must survive: another file's temporary, a suffix that is not a number, and a
  // live writer's file.
  const std::string others[] = {fmt::format("other.json.tmp-{}", ended), "settings.json.tmp-12x", running};
  write_text(dir / stale, "{\"settings\": {\"loc");
  for (const auto& name : others) write_text(dir / name, "x");
  // "{}" has no "settings" member, so loading gives the defaults and keeps no copy.
  write_text(dir / "settings.json", "{}");

  // Loading at start is what removes the ended process's temporary.
  EXPECT_EQ(settings::load_settings(app), AppSettings::default_());
  EXPECT_FALSE(fs::exists(dir / stale));
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

TEST(SettingsStore, SavesKilledMidwayLeaveAWholeFileAndNoTemporaries) {
  FakeApp app;
  const fs::path dir = app.data_dir();
  write_text(dir / "settings.json", nlohmann::json{{"settings", json::to_stored(AppSettings::default_())}}.dump(2));
  // Twelve rounds, each killing the writer at a different moment, from at once up to 3300
  // microseconds after the first save.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    int saving[2];
    // The pipe lets the child say when its first save is done, so every kill comes after at least
    // one complete save.
    ASSERT_EQ(::pipe(saving), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Saves as fast as it can until killed, and says so after the first.
      framework::StoreCollection stores(dir);
      auto store = stores.open("settings.json");
      AppSettings s = every_field_set();
      for (std::uint64_t i = 0;; ++i) {
        // A different value each round of the loop, so each save writes new content.
        s.pollIntervalMs = i;
        (*store)->set("settings", json::to_stored(s));
        (void)(*store)->save();
        // Written once, after the first save; the negation and void cast discard write's result.
        if (i == 0) (void)!::write(saving[1], "s", 1);
      }
    }
    ::close(saving[1]);
    // A read of one byte proves the child wrote; had it died before writing, the closed write end
    // would give end of file instead.
    char started = 0;
    ASSERT_EQ(::read(saving[0], &started, 1), 1);
    ::close(saving[0]);
    ::usleep(static_cast<useconds_t>(300 * round));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);

    // A new collection reads the directory as a later start would.
    framework::StoreCollection next(dir);
    auto store = next.open("settings.json");
    ASSERT_TRUE(store);
    // The file must read whole: the interrupted save left either the previous complete file or the
    // new one.
    EXPECT_FALSE((*store)->take_unreadable()) << "the file did not read";
    auto stored = (*store)->get("settings");
    ASSERT_TRUE(stored);
    // The record must also parse as settings, not just as JSON.
    EXPECT_TRUE(json::deserialize<AppSettings>(*stored).ok());
    // Opening the store after the kill leaves no temporary of the killed writer behind.
    for (auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}
TEST(SettingsStore, FailedSaveKeepsTheNewValueInMemoryAndReportsTheOsError) {
  FakeApp app;
  // A directory where the file should be: the rename over it fails.
  fs::create_directories(app.data_dir() / "settings.json" / "keep");
  settings::SettingsState state(AppSettings::default_());
  auto stored = state.set(app, sample_settings());
  ASSERT_FALSE(stored);
  // The error carries the operating system's message text and error number.
  EXPECT_EQ(stored.error(), "Is a directory (os error 21)");
  // The new value is kept in memory even though it did not reach the disk.
  EXPECT_EQ(state.get(), sample_settings());
  // Update behaves like set: the change is applied in memory and the failed save is reported.
  auto updated = state.update(app, [](AppSettings& s) { s.pollIntervalMs = 850; });
  ASSERT_FALSE(updated);
  EXPECT_EQ(state.get().pollIntervalMs, 850u);
}

TEST(SettingsStore, StoreThatDoesNotOpen) {
  FakeApp app(false);
  // A store collection with an empty path, so no store can open.
  app.manage(std::make_shared<framework::StoreCollection>(fs::path()));
  settings::SettingsState state(AppSettings::default_());
  auto stored = state.set(app, sample_settings());
  ASSERT_FALSE(stored);
  // The save fails with this message, yet the value is still kept in memory.
  EXPECT_EQ(stored.error(), "the application data directory is unknown");
  EXPECT_EQ(state.get(), sample_settings());
  // No store means loading gives the defaults.
  EXPECT_EQ(settings::load_settings(app), AppSettings::default_());
  // No place to keep the id: every launch gets another.
  std::string a = settings::load_install_id(app);
  std::string b = settings::load_install_id(app);
  EXPECT_NE(a, b);
  // Each such id is still a well-formed UUID.
  EXPECT_TRUE(settings::parse_uuid(a));
}

TEST(InstallId, StoredIdsAreReadInAnyFormAndNotRewritten) {
  struct Case {
    const char* stored;
    const char* id;
  } cases[] = {
      {"\"3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5c\"", "3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5c"},
      {"\"3F2B8C1E-9A4D-4E7F-B6C5-0D1E2F3A4B5C\"", "3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5c"},
      {"\"3F2B8C1E9A4D4E7FB6C50D1E2F3A4B5C\"", "3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5c"},
      {"\"{3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5c}\"", "3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5c"},
      {"\"urn:uuid:3F2B8C1E-9A4D-4E7F-B6C5-0D1E2F3A4B5C\"", "3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    FakeApp app;
    // A file holding only an id, in the pretty form.
    std::string text = std::string("{\n  \"installId\": ") + c.stored + "\n}";
    write_text(app.data_dir() / "settings.json", text);
    // Upper case, no hyphens, braces and a urn prefix all read as the lower-case hyphenated form.
    EXPECT_EQ(settings::load_install_id(app), c.id);
    // The file keeps the id in its stored form; reading does not rewrite it in the canonical form.
    EXPECT_EQ(read_text(app.data_dir() / "settings.json"), text);
    // Nor in the store's memory, which a later save would write out.
    auto store = settings::store(app);
    ASSERT_TRUE(store);
    // The store's in-memory value is the stored form too, so a later save of settings writes the
    // id back unchanged.
    EXPECT_EQ((*store)->get("installId"), nlohmann::json::parse(c.stored));
  }
}

TEST(InstallId, UnreadableOrMissingIdIsReplacedByANewSavedOne) {
  // Each entry is a file content, or none; every case must yield a new id that is saved at once.
  const char* files[] = {
      nullptr,                                        // no file
      "not json at all",                              // corrupt file
      "{\"installId\": 5}",                           // a number
      "{\"installId\": \"not-a-uuid\"}",              // an invalid text
      "{\"installId\": \"3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5\"}",   // a digit short
      "{\"installId\": \"{3f2b8c1e9a4d4e7fb6c50d1e2f3a4b5c}\"}",   // braces need hyphens
      "{\"installId\": \"3f2b8c1e-9a4d-4e7f-b6c50d1e-2f3a4b5c\"}",  // hyphens misplaced
  };
  for (const char* file : files) {
    SCOPED_TRACE(file ? file : "(no file)");
    FakeApp app;
    fs::path path = app.data_dir() / "settings.json";
    if (file) write_text(path, file);
    std::string id = settings::load_install_id(app);
    // 36 characters: 32 hex digits and 4 hyphens.
    ASSERT_EQ(id.size(), 36u);
    // Position 14 is the version digit, and 4 means a random UUID.
    EXPECT_EQ(id[14], '4') << id;
    // Position 19 holds the RFC 4122 variant, which is one of 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    // parse_uuid gives back the same text, so the new id is already in canonical form.
    EXPECT_EQ(settings::parse_uuid(id), id);
    // Saved at once: a corrupt file is replaced by one holding only the id.
    EXPECT_EQ(nlohmann::json::parse(read_text(path)), nlohmann::json({{"installId", id}}));
    // Created once, then kept.
    EXPECT_EQ(settings::load_install_id(app), id);
    FakeApp next;
    fs::copy_file(path, next.data_dir() / "settings.json");
    // A new run that has only the copied file reads the same id.
    EXPECT_EQ(settings::load_install_id(next), id);
  }
}

TEST(InstallId, SettingsAndIdShareTheFile) {
  FakeApp app;
  std::string id = settings::load_install_id(app);
  settings::SettingsState state(settings::load_settings(app));
  // Saving settings keeps the id already in the file, and the id save had kept room for settings.
  ASSERT_TRUE(state.set(app, sample_settings()));
  auto file = nlohmann::json::parse(read_text(app.data_dir() / "settings.json"));
  EXPECT_EQ(file["installId"], id);
  EXPECT_EQ(file["settings"], json::to_stored(sample_settings()));
}

}  // namespace
