// The settings store: load with defaults on any failure, set/update with
// their write-through, the file's layout and the install id.
#include "settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_double.h"
#include "models_json.h"

namespace {

using namespace orvanite;
using orvanite::testing::FakeApp;
namespace fs = std::filesystem;
using models::AppSettings;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Settings that differ from the defaults in every kind of field.
AppSettings sample_settings() {
  AppSettings s = AppSettings::default_();
  s.locale = models::LocalePreference::Tr;
  s.pollIntervalMs = 5000;  // out of range: loading must not clamp
  s.tray.fontFamily = "  Menlo  ";
  s.fanModes = {{1, models::FanControlPref::FullPower}, {0, models::FanControlPref::Auto}};
  s.popup.sizes = {{"memory", "lg"}, {"cpuTemp", "sm"}};
  s.usageDataEnabled = false;
  return s;
}

// Whether every object in the text lists its members in sorted order.
bool keys_sorted(const nlohmann::ordered_json& j) {
  if (j.is_object()) {
    std::string previous;
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first && !(previous < it.key())) return false;
      previous = it.key();
      first = false;
      if (!keys_sorted(it.value())) return false;
    }
  } else if (j.is_array()) {
    for (const auto& e : j)
      if (!keys_sorted(e)) return false;
  }
  return true;
}

TEST(SettingsStore, SetWritesTheWholeRecordSortedAndPrettyAndLoadsBack) {
  FakeApp app;
  settings::SettingsState state(AppSettings::default_());
  auto first = state.set(app, AppSettings::default_());
  ASSERT_TRUE(first) << first.error();
  auto stored = state.set(app, sample_settings());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, sample_settings());
  EXPECT_EQ(state.get(), sample_settings());

  // The second save fully replaces the first, at once (no waiting for the auto-save).
  std::string text = read_text(app.data_dir() / "settings.json");
  auto file = nlohmann::ordered_json::parse(text);
  EXPECT_TRUE(keys_sorted(file["settings"])) << text;
  EXPECT_EQ(nlohmann::json(file["settings"]), json::to_stored(sample_settings()));
  EXPECT_EQ(text, nlohmann::json::parse(text).dump(2)) << "two-space pretty form";
  EXPECT_NE(text.find("\"tray\": {\n      \""), std::string::npos) << text;

  // A later run reads the file afresh.
  FakeApp next;
  fs::copy_file(app.data_dir() / "settings.json", next.data_dir() / "settings.json");
  EXPECT_EQ(settings::load_settings(next), sample_settings());
}

TEST(SettingsStore, UpdateChangesInPlaceAndWritesThrough) {
  FakeApp app;
  settings::SettingsState state(sample_settings());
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
  std::string good = json::to_stored(sample_settings()).dump();
  nlohmann::json missing_key = json::to_stored(sample_settings());
  missing_key.erase("pollIntervalMs");
  nlohmann::json bad_enum = json::to_stored(sample_settings());
  bad_enum["design"] = "neon";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
  } cases[] = {
      {"no file", std::nullopt},
      {"not JSON", "{\"settings\": {"},
      {"not an object", "[1, 2]"},
      {"no settings member", "{\"installId\": \"x\"}"},
      {"a required key missing", "{\"settings\": " + missing_key.dump() + "}"},
      {"an unknown enumeration value", "{\"settings\": " + bad_enum.dump() + "}"},
      {"settings of the wrong type", "{\"settings\": \"" + std::string("dark") + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    fs::path file = app.data_dir() / "settings.json";
    if (c.file) write_text(file, *c.file);
    EXPECT_EQ(settings::load_settings(app), AppSettings::default_());
    // Loading writes nothing back.
    if (c.file) EXPECT_EQ(read_text(file), *c.file);
    else EXPECT_FALSE(fs::exists(file));
  }
  FakeApp app;
  write_text(app.data_dir() / "settings.json", "{\"settings\": " + good + ", \"other\": 1}");
  EXPECT_EQ(settings::load_settings(app), sample_settings());
}

TEST(SettingsStore, FailedSaveKeepsTheNewValueInMemoryAndReportsTheOsError) {
  FakeApp app;
  // A directory where the file should be: the rename over it fails.
  fs::create_directories(app.data_dir() / "settings.json" / "keep");
  settings::SettingsState state(AppSettings::default_());
  auto stored = state.set(app, sample_settings());
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "Is a directory (os error 21)");
  EXPECT_EQ(state.get(), sample_settings());
  auto updated = state.update(app, [](AppSettings& s) { s.pollIntervalMs = 850; });
  ASSERT_FALSE(updated);
  EXPECT_EQ(state.get().pollIntervalMs, 850u);
}

TEST(SettingsStore, StoreThatDoesNotOpen) {
  FakeApp app(false);
  app.manage(std::make_shared<framework::StoreCollection>(fs::path()));
  settings::SettingsState state(AppSettings::default_());
  auto stored = state.set(app, sample_settings());
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "the application data directory is unknown");
  EXPECT_EQ(state.get(), sample_settings());
  EXPECT_EQ(settings::load_settings(app), AppSettings::default_());
  // No place to keep the id: every launch gets another.
  std::string a = settings::load_install_id(app);
  std::string b = settings::load_install_id(app);
  EXPECT_NE(a, b);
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
    std::string text = std::string("{\n  \"installId\": ") + c.stored + "\n}";
    write_text(app.data_dir() / "settings.json", text);
    EXPECT_EQ(settings::load_install_id(app), c.id);
    EXPECT_EQ(read_text(app.data_dir() / "settings.json"), text);
    // Nor in the store's memory, which a later save would write out.
    auto store = settings::store(app);
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->get("installId"), nlohmann::json::parse(c.stored));
  }
}

TEST(InstallId, UnreadableOrMissingIdIsReplacedByANewSavedOne) {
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
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(settings::parse_uuid(id), id);
    // Saved at once: a corrupt file is replaced by one holding only the id.
    EXPECT_EQ(nlohmann::json::parse(read_text(path)), nlohmann::json({{"installId", id}}));
    // Created once, then kept.
    EXPECT_EQ(settings::load_install_id(app), id);
    FakeApp next;
    fs::copy_file(path, next.data_dir() / "settings.json");
    EXPECT_EQ(settings::load_install_id(next), id);
  }
}

TEST(InstallId, SettingsAndIdShareTheFile) {
  FakeApp app;
  std::string id = settings::load_install_id(app);
  settings::SettingsState state(settings::load_settings(app));
  ASSERT_TRUE(state.set(app, sample_settings()));
  auto file = nlohmann::json::parse(read_text(app.data_dir() / "settings.json"));
  EXPECT_EQ(file["installId"], id);
  EXPECT_EQ(file["settings"], json::to_stored(sample_settings()));
}

}  // namespace
