// The command table as the page calls it: arguments read from one JSON
// object, results and rejection texts, events, and what a save changes.
#include "commands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "models_json.h"
#include "platform/macos/helper_client.h"
#include "platform/macos/helper_server.h"
#include "platform/macos/smc.h"
#include "settings.h"
#include "shell_double.h"
#include "lib.h"
#include "sim_env.h"
#include "telemetry.h"
#include "tool_standin.h"
#include "tray_delivery.h"
#include "tray_item.h"

using namespace orvanite;
using namespace orvanite::testing;
using namespace std::chrono_literals;
using fw::Json;
using models::AppSettings;
using models::TrayMetric;
namespace macos = orvanite::platform::macos;
namespace hs = orvanite::platform::macos::helper_server;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh recording app with a main and a popup window, a backend whose entries log
// through the fake, and default settings held in memory; nothing is read from disk at start.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both windows must exist before any command runs: the window commands act on them by label,
    // and their actions appear in app.log as "main show", "popup hide" and so on.
    app.add_window("main");
    app.add_window("popup");
    // Tests later swap single backend entries, such as read_fans, through app.state<Backend>(), so
    // the backend is managed as a shared object the router reaches.
    app.manage(std::make_shared<Backend>(fake.make()));
    app.manage(std::make_shared<settings::SettingsState>(AppSettings::default_()));
  }

  // Dispatches as the page of the main window does; async commands run inline.
  fw::CommandResult call(const std::string& command, Json args = Json::object()) {
    // Filled only if the router answers before dispatch returns; the second callable runs any task
    // at once, so every command here answers inline and the dereference below relies on that.
    std::optional<fw::CommandResult> out;
    router.dispatch(
        app, "main", command, std::move(args), [&](fw::CommandResult r) { out = std::move(r); },
        [](std::function<void()> task) { task(); });
    return std::move(*out);
  }

  // Reads the in-memory settings, which is what a save must leave behind, independent of what the
  // command answered.
  AppSettings stored() { return app.state<settings::SettingsState>().get(); }

  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    // Events are kept in emit order; only the names are returned, so payloads need checking
    // separately.
    for (auto& [name, payload] : app.events()) names.push_back(name);
    return names;
  }

  // Declared before fake so that app.log already exists when fake is constructed with it.
  RecApp app;
  FakeBackend fake{app.log};
  fw::CommandRouter router = commands::command_router();
};

// Checks the raw text, not parsed JSON, so key order counts: locale, launchAtLogin,
// pollIntervalMs, then the tray object, as written by the serializer.
bool got_settings_text_starts_in_order(const fw::CommandResult& r) {
  return r && r->text().starts_with(R"({"locale":"auto","launchAtLogin":false,"pollIntervalMs":1000,"tray":{)");
}

// Goes through settings_text and back to JSON so the argument has the exact shape the page sends,
// under the single key "settings" that the command reads.
Json settings_arg(const AppSettings& s) { return Json{{"settings", commands::settings_text(s).parsed()}}; }


TEST_F(CommandsTest, SaveSettingsClampsRangesAndAnswersWhatItStored) {
  // The separator limit is 16 characters, not bytes: " · →🔋" is five characters but many more
  // bytes, so 5 + 11 bars fill the 16 and the other 9 bars are cut.
  struct Case {
    const char* what;
    std::function<void(AppSettings&)> given;
    std::function<void(const AppSettings&)> check;
  };
  // Limits shown by the cases: interval 700–1000 ms, font size 9–18 pt with 0 kept as automatic,
  // battery icon 14–28 pt with 0 raised to 14, digits 8–20 pt with 0 kept, and a font family made
  // only of whitespace, including no-break spaces, becomes "system".
  const Case cases[] = {
      {"interval above", [](auto& s) { s.pollIntervalMs = 5000; }, [](auto& s) { EXPECT_EQ(s.pollIntervalMs, 1000u); }},
      {"interval zero", [](auto& s) { s.pollIntervalMs = 0; }, [](auto& s) { EXPECT_EQ(s.pollIntervalMs, 700u); }},
      {"interval inside", [](auto& s) { s.pollIntervalMs = 850; }, [](auto& s) { EXPECT_EQ(s.pollIntervalMs, 850u); }},
      {"blank family", [](auto& s) { s.tray.fontFamily = "   "; },
       [](auto& s) { EXPECT_EQ(s.tray.fontFamily, "system"); }},
      {"no-break spaces only", [](auto& s) { s.tray.fontFamily = "\u00a0\t\u3000"; },
       [](auto& s) { EXPECT_EQ(s.tray.fontFamily, "system"); }},
      {"padded family kept as sent", [](auto& s) { s.tray.fontFamily = " Menlo "; },
       [](auto& s) { EXPECT_EQ(s.tray.fontFamily, " Menlo "); }},
      {"font small", [](auto& s) { s.tray.fontSizePt = 5; }, [](auto& s) { EXPECT_EQ(s.tray.fontSizePt, 9u); }},
      {"font large", [](auto& s) { s.tray.fontSizePt = 30; }, [](auto& s) { EXPECT_EQ(s.tray.fontSizePt, 18u); }},
      {"font automatic", [](auto& s) { s.tray.fontSizePt = 0; }, [](auto& s) { EXPECT_EQ(s.tray.fontSizePt, 0u); }},
      {"battery icon zero", [](auto& s) { s.tray.batteryIconSizePt = 0; },
       [](auto& s) { EXPECT_EQ(s.tray.batteryIconSizePt, 14u); }},
      {"battery icon large", [](auto& s) { s.tray.batteryIconSizePt = 40; },
       [](auto& s) { EXPECT_EQ(s.tray.batteryIconSizePt, 28u); }},
      {"digits small", [](auto& s) { s.tray.batteryDigitSizePt = 3; },
       [](auto& s) { EXPECT_EQ(s.tray.batteryDigitSizePt, 8u); }},
      {"digits large", [](auto& s) { s.tray.batteryDigitSizePt = 25; },
       [](auto& s) { EXPECT_EQ(s.tray.batteryDigitSizePt, 20u); }},
      {"digits automatic", [](auto& s) { s.tray.batteryDigitSizePt = 0; },
       [](auto& s) { EXPECT_EQ(s.tray.batteryDigitSizePt, 0u); }},
      {"separator of 200,000 characters keeps its first 16",
       [](auto& s) { s.tray.separator = std::string(200000, '-'); },
       [](auto& s) { EXPECT_EQ(s.tray.separator, std::string(16, '-')); }},
      {"separator cut by characters, not bytes",
       [](auto& s) { s.tray.separator = " · →🔋" + std::string(20, '|'); },
       [](auto& s) { EXPECT_EQ(s.tray.separator, " · →🔋" + std::string(11, '|')); }},
      {"separator of 16 characters stays",
       [](auto& s) { s.tray.separator = "················"; },
       [](auto& s) { EXPECT_EQ(s.tray.separator, "················"); }},
      {"popup order wins over widgets",
       [](auto& s) {
         // Order keeps the first of each duplicate; hidden keeps only metrics found in the order,
         // once each, so Memory goes; widgets are then the order minus the hidden, here {CpuTemp,
         // FanRpm} minus {FanRpm}, giving {CpuTemp}, whatever widgets were sent.
         s.popup.order = {TrayMetric::CpuTemp, TrayMetric::CpuTemp, TrayMetric::FanRpm};
         s.popup.hidden = {TrayMetric::FanRpm, TrayMetric::Memory, TrayMetric::FanRpm};
         s.popup.widgets = {TrayMetric::Network};
       },
       [](auto& s) {
         EXPECT_EQ(s.popup.order, (std::vector{TrayMetric::CpuTemp, TrayMetric::FanRpm}));
         EXPECT_EQ(s.popup.hidden, (std::vector{TrayMetric::FanRpm}));
         EXPECT_EQ(s.popup.widgets, (std::vector{TrayMetric::CpuTemp}));
       }},
      {"popup without order",
       [](auto& s) {
         // With an empty order the deduplicated widgets become the order, and hidden is emptied
         // because every metric in that order is shown.
         s.popup.order = {};
         s.popup.hidden = {TrayMetric::Memory};
         s.popup.widgets = {TrayMetric::Memory, TrayMetric::CpuTemp, TrayMetric::Memory};
       },
       [](auto& s) {
         EXPECT_EQ(s.popup.widgets, (std::vector{TrayMetric::Memory, TrayMetric::CpuTemp}));
         EXPECT_EQ(s.popup.order, (std::vector{TrayMetric::Memory, TrayMetric::CpuTemp}));
         EXPECT_TRUE(s.popup.hidden.empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from defaults so one case's change cannot carry into the next; each save
    // replaces the stored value whole.
    AppSettings given = AppSettings::default_();
    c.given(given);
    auto answer = call("save_settings", settings_arg(given));
    ASSERT_TRUE(answer) << answer.error();
    // The answer must read back as a complete AppSettings, the same form the command accepts.
    auto answered = json::deserialize<AppSettings>(*answer);
    ASSERT_TRUE(answered) << answered.error();
    c.check(*answered);
    // The clamped form is what gets stored, not only what is answered.
    EXPECT_EQ(*answered, stored());
    // The page hears the stored form too.
    ASSERT_FALSE(app.events().empty());
    // The save's broadcast comes last and carries the same JSON as the answer.
    EXPECT_EQ(app.events().back().first, "orvanite://settings");
    EXPECT_EQ(app.events().back().second, *answer);
  }
}

TEST_F(CommandsTest, SaveSettingsLeavesOtherFieldsAlone) {
  AppSettings given = AppSettings::default_();
  // Values outside the clamping rules pass unchanged; a two-space separator stays, unlike a blank
  // font family.
  given.locale = models::LocalePreference::Tr;
  given.accentColor = "#ff00aa";
  given.launchAtLogin = true;
  given.tray.separator = "  ";
  given.popup.sizes = {{"cpuTemp", "wide"}};
  given.fanModes = {{7, models::FanControlPref::FullPower}};
  auto answer = call("save_settings", settings_arg(given));
  ASSERT_TRUE(answer) << answer.error();
  // Compared as a whole struct, so any field the save touched would show.
  EXPECT_EQ(stored(), given);
}

// What a save brings in line, by what changed, in order.
TEST_F(CommandsTest, SaveSettingsActsOnlyOnWhatChanged) {
  fake.snapshot.host.hostname = "mac";
  // Both fans start in automatic mode; their maxima, 6200 and 6000 rpm, are the targets a
  // full-power preference sends.
  models::FanInfo left{0, "Left", 2000, 1200, 6200, std::nullopt, models::FanMode::Auto};
  models::FanInfo right{1, "Right", 2000, 1200, 6000, std::nullopt, models::FanMode::Auto};
  fake.fans = {left, right};
  // The receiver reports whether a save woke the host poll; of these cases only a changed interval
  // does.
  auto [tx, rx] = wake_channel();
  app.manage(std::make_shared<tray::HostPollWake>(tray::HostPollWake{tx}));

  struct Case {
    const char* what;
    std::function<void(AppSettings&)> change;
    std::vector<std::string> log;
    bool woken;
  };
  // Each case starts from what the previous one stored, so only its own field differs. With full
  // power set for fan 1 alone, fan 0 is put back to auto and fan 1 gets 6000, its maximum; the
  // fan-error event follows. A theme change sets main's theme first, then, like a tray field,
  // redraws the title from a snapshot collected without tools.
  const Case cases[] = {
      {"nothing", [](auto&) {}, {"emit orvanite://settings"}, false},
      {"fan modes",
       [](auto& s) { s.fanModes = {{1, models::FanControlPref::FullPower}}; },
       {"emit orvanite://settings", "read_fans", R"(daemon {"cmd":"setMode","id":0,"mode":"auto"})",
        R"(daemon {"cmd":"setTarget","id":1,"rpm":6000})", "emit orvanite://fan-error"},
       false},
      {"appearance",
       [](auto& s) { s.appearance = models::AppearanceMode::Dark; },
       {"emit orvanite://settings", "main set_theme dark", "collect_snapshot_without_tools", "refresh_tray_title devices=0"},
       false},
      {"a tray field",
       [](auto& s) { s.tray.separator = " / "; },
       {"emit orvanite://settings", "collect_snapshot_without_tools", "refresh_tray_title devices=0"},
       false},
      {"interval", [](auto& s) { s.pollIntervalMs = 800; }, {"emit orvanite://settings"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppSettings next = app.state<settings::SettingsState>().get();
    c.change(next);
    // Discards the lines left by earlier cases so the comparison sees only this save.
    app.log.take();
    auto answer = call("save_settings", settings_arg(next));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(app.log.take(), c.log);
    // true only if this save sent a wake; a value left from an earlier case would also show here.
    EXPECT_EQ(rx.try_receive(), c.woken);
  }
  // The daemon accepted every request.
  for (auto& [name, payload] : app.events())
    if (name == "orvanite://fan-error") {
      // An empty string is the fan-error payload when the daemon refused nothing.
      EXPECT_EQ(payload, Json(""));
    }
}

TEST_F(CommandsTest, SaveSettingsSendsTheDaemonsRefusalAsFanError) {
  fake.fans = {{0, "Left", 2000, 1200, 6200, std::nullopt, models::FanMode::Auto}};
  // The daemon refuses every request, yet the save itself still stores and answers.
  fake.daemon = [](const macos::Request&) -> Result<macos::Response> { return err("no fan 0"); };
  AppSettings next = AppSettings::default_();
  next.fanModes = {{0, models::FanControlPref::FullPower}};
  auto answer = call("save_settings", settings_arg(next));
  ASSERT_TRUE(answer) << answer.error();  // the save itself succeeded
  EXPECT_EQ(event_names(), (std::vector<std::string>{"orvanite://settings", "orvanite://fan-error"}));
  // The refusal reaches the page prefixed with the fan's label, "Left: ".
  EXPECT_EQ(app.events().back().second, Json("Left: no fan 0"));
}

// Every command that waits on the daemon runs on the caller (the main
// thread) and has answered, with its events, before the next call is taken:
// a slow daemon cannot let a later save overtake an earlier one.
TEST_F(CommandsTest, CommandsThatWaitOnTheDaemonAnswerOnTheCallerInCallOrder) {
  fake.fans = {{0, "Left", 2000, 1200, 6200, std::nullopt, models::FanMode::Auto}};
  // Each request takes 20 ms, which would let a later call finish first if any were run off the
  // caller.
  fake.daemon = [](const macos::Request&) -> Result<macos::Response> {
    std::this_thread::sleep_for(20ms);
    return macos::Response{true, {}, {}, {}};
  };
  AppSettings fan = AppSettings::default_();
  fan.fanModes = {{0, models::FanControlPref::FullPower}};
  // Copied from fan so the second save changes only the interval, and its log holds just the
  // settings event.
  AppSettings interval = fan;
  interval.pollIntervalMs = 900;

  struct Step {
    std::string command;
    Json args;
    std::vector<std::string> log;  // what the call did before it answered
  };
  const Step steps[] = {
      {"save_settings", settings_arg(fan),
       {"emit orvanite://settings", "read_fans", R"(daemon {"cmd":"setTarget","id":0,"rpm":6200})",
        "emit orvanite://fan-error"}},
      {"save_settings", settings_arg(interval), {"emit orvanite://settings"}},
      {"set_fan_manual", {{"id", 0}, {"rpm", 3000}}, {R"(daemon {"cmd":"setTarget","id":0,"rpm":3000})"}},
      {"set_fan_auto", {{"id", 0}}, {R"(daemon {"cmd":"setMode","id":0,"mode":"auto"})"}},
      {"smc_helper_status", Json::object(), {R"(daemon {"cmd":"ping"})"}},
  };
  app.log.take();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    std::optional<fw::CommandResult> answer;
    // The executor fails the test if used, so every command here must answer on the calling
    // thread.
    router.dispatch(
        app, "main", step.command, step.args, [&](fw::CommandResult r) { answer = std::move(r); },
        [](std::function<void()>) { FAIL() << "handed to a worker"; });
    // The answer must be set before dispatch returns, not later from another thread.
    ASSERT_TRUE(answer) << "no answer before the next call";
    ASSERT_TRUE(*answer) << answer->error();
    EXPECT_EQ(app.log.take(), step.log);
  }
  // The final state reflects the last save, with the fan modes carried through the interval save.
  EXPECT_EQ(stored().pollIntervalMs, 900u);
  EXPECT_EQ(stored().fanModes, fan.fanModes);
}

// The fans get the preferences this save stored, even when the settings
// change again while it reads the fans.
TEST_F(CommandsTest, SaveSettingsAppliesTheFanPreferencesItStored) {
  fake.fans = {{0, "Left", 2000, 1200, 6200, std::nullopt, models::FanMode::Auto}};
  AppSettings fan = AppSettings::default_();
  fan.fanModes = {{0, models::FanControlPref::FullPower}};
  Backend& be = app.state<Backend>();
  // Replaces read_fans in the managed backend: while the save reads the fans, it stores defaults
  // over the settings, then returns the fans as usual.
  be.read_fans = [this] {
    (void)app.state<settings::SettingsState>().set(app, AppSettings::default_());
    return fake.fans;
  };
  app.log.take();
  auto answer = call("save_settings", settings_arg(fan));
  ASSERT_TRUE(answer) << answer.error();
  // The answer still carries this save's fan modes, keyed by fan id as a string.
  EXPECT_EQ(answer->json()["fanModes"], Json({{"0", "fullPower"}}));
  const auto log = app.log.take();
  // A target of 6200, fan 0's maximum, shows the applied preference came from this save rather
  // than from the defaults stored during the read.
  EXPECT_NE(std::find(log.begin(), log.end(), R"(daemon {"cmd":"setTarget","id":0,"rpm":6200})"), log.end())
      << ::testing::PrintToString(log);
}

// Counts the files renamed onto a name in a directory: each is one write of
// the file through a temporary beside it.
class RenameCounter {
 public:
  // Non-blocking so take() can drain the queue and return; the watch covers the whole directory
  // because temporaries are renamed into it.
  RenameCounter(const fs::path& dir, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The other end of each rename too: two unread events that look alike
    // would merge into one.
    if (fd_ >= 0) watch_ = ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM | IN_MOVED_TO);
  }
  ~RenameCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Both the descriptor and the watch are needed; counts are meaningless if either failed.
  bool ok() const { return fd_ >= 0 && watch_ >= 0; }
  // The renames since the last call; a rename's event is queued by the time it returns.
  int take() {
    int n = 0;
    // Aligned so each record in the buffer can be read through an inotify_event pointer.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t got = ::read(fd_, buf, sizeof buf);
      // The non-blocking read returns -1 once the queue is empty, which ends the count; 0 also
      // ends it.
      if (got <= 0) return n;
      for (char* p = buf; p < buf + got;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // Only moves onto the watched name count; IN_MOVED_FROM events are read and skipped.
        if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && name_ == ev->name) ++n;
        // Each record is the fixed header plus len bytes of padded name.
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

 private:
  std::string name_;
  // -1 marks a failed setup, so ok() is false and the destructor closes nothing.
  int fd_ = -1;
  int watch_ = -1;
};

// The store's automatic save follows every change; after an explicit save it
// has nothing left to write.
TEST_F(CommandsTest, EachSaveWritesTheFileOnce) {
  // Watches the app data directory, where settings.json lives.
  RenameCounter renames(app.app_data_dir(), "settings.json");
  ASSERT_TRUE(renames.ok());
  // The store handle is kept for a direct change later that bypasses save_settings.
  auto store = settings::store(app);
  ASSERT_TRUE(store);
  // Past the automatic save's deadline: a late save would be counted (and a
  // slower one only lets a fault pass unseen, never fails a sound run).
  const auto past_the_autosave = [] { std::this_thread::sleep_for(5 * fw::STORE_AUTOSAVE_DELAY); };

  AppSettings next = AppSettings::default_();
  next.pollIntervalMs = 800;
  ASSERT_TRUE(call("save_settings", settings_arg(next)));
  past_the_autosave();
  // One rename: the explicit save wrote the file, and the automatic save found nothing left to
  // write.
  EXPECT_EQ(renames.take(), 1);

  // Two saves in a row: each writes the whole file, and nothing follows.
  next.pollIntervalMs = 900;
  ASSERT_TRUE(call("save_settings", settings_arg(next)));
  next.tray.separator = "|";
  ASSERT_TRUE(call("save_settings", settings_arg(next)));
  past_the_autosave();
  // Two saves, two renames, and no third from the automatic save.
  EXPECT_EQ(renames.take(), 2);

  // A change that no one saves is still written, once, by the store itself.
  (*store)->set("other", "kept");
  int written = 0;
  // Polls up to 3000 × 10 ms, about 30 s, for the first rename, then waits past the automatic save
  // to catch any second one.
  for (int i = 0; i < 3000 && written == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    written = renames.take();
  }
  past_the_autosave();
  EXPECT_EQ(written + renames.take(), 1);
}

TEST(SaveSettings, AFileThatCannotBeWrittenRejectsYetKeepsTheValues) {
  // The constructor flag makes the data location unwritable, so the save's file write fails.
  RecApp app(/*writable_data=*/false);
  FakeBackend fake(app.log);
  app.manage(std::make_shared<Backend>(fake.make()));
  app.manage(std::make_shared<settings::SettingsState>(AppSettings::default_()));
  AppSettings next = AppSettings::default_();
  next.pollIntervalMs = 900;
  next.tray.separator = "|";

  // Called directly rather than through the router to inspect the returned Result.
  auto saved = commands::save_settings(app, next);
  ASSERT_FALSE(saved);
  // rfind equal to size − 29, the length of the quoted text, means the error ends with that text,
  // whatever prefix comes before.
  EXPECT_EQ(saved.error().rfind("Not a directory (os error 20)"), saved.error().size() - 29) << saved.error();
  // On failure nothing is emitted and neither render nor daemon runs.
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(app.log.lines(), std::vector<std::string>{});  // no render, no daemon
  // The in-memory settings still take the new values though the file write failed.
  EXPECT_EQ(app.state<settings::SettingsState>().get(), next);
}

TEST_F(CommandsTest, ArgumentsThatDoNotReadRejectBeforeTheCommandRuns) {
  AppSettings fractional = AppSettings::default_();
  // A fractional interval must be refused rather than rounded, and an unknown design name refused
  // by its variant list.
  Json fractional_json = commands::settings_text(fractional).parsed();
  fractional_json["pollIntervalMs"] = 850.5;
  Json unknown_design = commands::settings_text(fractional).parsed();
  unknown_design["design"] = "neon";

  struct Case {
    const char* command;
    Json args;
    std::string rejection;
  };
  // Each rejection names the argument and the command; -1 and 4294967296 (2^32) are outside u32,
  // and a missing key reads as null.
  const Case cases[] = {
      {"set_fan_manual", {{"id", 0}, {"rpm", -1}},
       "invalid args `rpm` for command `set_fan_manual`: invalid value: integer `-1`, expected u32"},
      {"set_fan_manual", {{"id", 0}, {"rpm", 4.5}},
       "invalid args `rpm` for command `set_fan_manual`: invalid type: floating point `4.5`, expected u32"},
      {"set_fan_manual", {{"rpm", 10}},
       "invalid args `id` for command `set_fan_manual`: invalid type: null, expected u32"},
      {"set_fan_auto", {{"id", "0"}},
       "invalid args `id` for command `set_fan_auto`: invalid type: string \"0\", expected u32"},
      {"set_fan_auto", {{"id", 4294967296}},
       "invalid args `id` for command `set_fan_auto`: invalid value: integer `4294967296`, expected u32"},
      {"set_popup_window_size", {{"width", "wide"}, {"height", 100}},
       "invalid args `width` for command `set_popup_window_size`: invalid type: string \"wide\", expected f64"},
      {"track_screen", Json::object(),
       "invalid args `screen` for command `track_screen`: invalid type: null, expected a string"},
      {"save_settings", {{"settings", fractional_json}},
       "invalid args `settings` for command `save_settings`: "
       "invalid type: floating point `850.5`, expected u64"},
      {"save_settings", {{"settings", unknown_design}},
       "invalid args `settings` for command `save_settings`: unknown variant `neon`, expected one of "
       "`glass`, `densePro`, `refined`, `soft`, `pulse`"},
      {"format_tray_preview", {{"settings", commands::settings_text(fractional).parsed()}},
       "invalid args `snapshot` for command `format_tray_preview`: invalid type: null, expected struct SystemSnapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.rejection);
  }
  // No rejected call reached the backend, emitted an event or changed the settings.
  EXPECT_EQ(app.log.lines(), std::vector<std::string>{});  // nothing ran
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(stored(), AppSettings::default_());
}

TEST_F(CommandsTest, PopupSizeIsClampedAndAWindowErrorRejects) {
  struct Case {
    double width, height;
    std::string logged;
  };
  // Width is clamped to 280–480 and height to 120–900; fractional sizes inside the range pass
  // exactly.
  const Case cases[] = {
      {100, 80, "popup set_size 280x120"},
      {1000, 2000, "popup set_size 480x900"},
      {333.5, 640.25, "popup set_size 333.5x640.25"},
  };
  for (const auto& c : cases) {
    auto answer = call("set_popup_window_size", {{"width", c.width}, {"height", c.height}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json(nullptr));
    EXPECT_EQ(app.log.take(), std::vector<std::string>{c.logged});
  }

  // Makes the popup's set_size fail; the window's error text becomes the command's rejection.
  app.window("popup").failing = {"set_size"};
  auto refused = call("set_popup_window_size", {{"width", 300}, {"height", 300}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "window popup refused set_size");
}

// A bare app with no windows and no managed state, so no popup exists to resize.
TEST(PopupSize, WithoutAPopupWindowAnswersNull) {
  RecApp app;
  auto router = commands::command_router();
  std::optional<fw::CommandResult> out;
  router.dispatch(
      app, "main", "set_popup_window_size", {{"width", 300}, {"height", 300}},
      [&](fw::CommandResult r) { out = std::move(r); }, [](std::function<void()> t) { t(); });
  // Still a success, with null, rather than a rejection.
  ASSERT_TRUE(*out);
  EXPECT_EQ(**out, Json(nullptr));
}

TEST_F(CommandsTest, OpeningTheMainWindowHidesThePopupFirst) {
  auto answer = call("open_main_window");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Json(nullptr));
  // The popup is hidden before main is shown, unminimized and focused.
  EXPECT_EQ(app.log.take(), (std::vector<std::string>{"popup hide", "main show", "main unminimize", "main focus"}));

  // Telemetry is managed so open_main_settings has somewhere to record the screen.
  auto telemetry = std::make_shared<telemetry::Telemetry>("00000000-0000-4000-8000-000000000000",
                                                          "http://127.0.0.1:9/api/send");
  app.manage(telemetry);
  AppSettings quiet = AppSettings::default_();
  quiet.usageDataEnabled = false;
  // Usage data is turned off first, yet the screen is still recorded below.
  app.state<settings::SettingsState>().set(app, quiet).value();

  answer = call("open_main_settings");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Json(nullptr));
  EXPECT_EQ(app.log.take(), (std::vector<std::string>{"popup hide", "main show", "main unminimize", "main focus",
                                                      "emit orvanite://open-settings"}));
  EXPECT_EQ(app.events().back().second, Json(nullptr));
  // The main screen is recorded as the settings screen even with usage data off.
  EXPECT_EQ(telemetry->main_screen(), telemetry::SETTINGS_SCREEN);
}

TEST_F(CommandsTest, ReadOnlyCommandsAnswerFromTheirSources) {
  fake.snapshot.host.hostname = "studio";
  fake.snapshot.host.cpuLoad.percent = 7;
  fake.snapshot.polledAt = "2026-12-16T13:00:00.000000+00:00";
  auto snapshot = call("get_snapshot");
  ASSERT_TRUE(snapshot);
  // Equal both as parsed JSON and, below, as text.
  EXPECT_EQ(*snapshot, commands::snapshot_text(fake.snapshot).parsed());
  EXPECT_EQ(snapshot->json()["host"]["hostname"], "studio");
  // Written once, straight from the record: the keys in declaration order.
  EXPECT_EQ(snapshot->text(), json::to_compact(fake.snapshot));
  EXPECT_TRUE(snapshot->text().starts_with(R"({"host":{"hostname":"studio","model":)")) << snapshot->text();
  EXPECT_TRUE(got_settings_text_starts_in_order(call("get_settings")));

  auto got = call("get_settings");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, commands::settings_text(stored()).parsed());

  auto metrics = call("list_tray_metrics");
  ASSERT_TRUE(metrics);
  // The metric list in its fixed order.
  EXPECT_EQ(*metrics, Json::parse(R"(["macCharge","macHealth","fanRpm","cpuTemp","gpuTemp","deviceCharge",
                                      "cpuLoad","gpuLoad","memory","storage","network"])"));

  AppSettings preview = AppSettings::default_();
  // The preview keeps a repeated metric, so both copies appear in the title.
  preview.tray.metrics = {TrayMetric::CpuLoad, TrayMetric::CpuLoad};
  preview.tray.separator = " | ";
  auto title = call("format_tray_preview",
                    {{"settings", commands::settings_text(preview).parsed()}, {"snapshot", commands::snapshot_text(fake.snapshot).parsed()}});
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(*title, Json("CPU 7% | CPU 7%"));
  EXPECT_EQ(stored(), AppSettings::default_());  // a preview stores nothing
}

TEST_F(CommandsTest, GetSnapshotAnswersTheLatestPollWithTheCachedDevices) {
  // Managed so emit_snapshot has somewhere to keep the latest poll for get_snapshot to answer.
  app.manage(std::make_shared<tray::LatestSnapshot>());
  models::SystemSnapshot polled;
  polled.host.hostname = "polled";
  polled.polledAt = "2026-12-16T13:00:00+00:00";
  tray::emit_snapshot(app, polled, stored());
  models::AppleDevice phone;
  phone.id = "usb:1";
  phone.name = "iPhone";
  fake.cached_devices = {phone};
  app.log.take();

  auto answer = call("get_snapshot");
  ASSERT_TRUE(answer);
  // Only the device cache is read; no snapshot is collected.
  EXPECT_EQ(app.log.take(), std::vector<std::string>{"devices_from_cache"});  // nothing collected
  models::SystemSnapshot expected = polled;
  expected.devices = {phone};
  // The polled snapshot with its devices replaced by the cached ones.
  EXPECT_EQ(*answer, commands::snapshot_text(expected).parsed());
}

// A discovery whose system_profiler never ends, on the real collectors.
TEST(GetSnapshot, AnswersWithoutAToolWhileADiscoveryHangs) {
  SimEnv sim;
  ToolStandin tools;
  const std::string pids = tools.tool_path("system_profiler") + ".pids";
  const std::string profiler_calls = tools.tool_path("system_profiler") + ".calls";
  // Records its arguments, exits 1 for anything but the Bluetooth data type, records its pid and
  // execs sleep, so the recorded pid is the sleeping process.
  tools.script("system_profiler", "#!/bin/sh\necho \"$*\" >> '" + profiler_calls +
                                      "'\n"
                                      "[ \"$1\" = SPBluetoothDataType ] || exit 1\n"
                                      "echo $$ >> '" + pids + "'\nexec sleep 100000\n");
  RecApp app;
  app.add_window("main");
  app.add_window("popup");
  Backend be = lib::real_backend();
  // Every daemon request is refused, so no real daemon is contacted.
  be.helper_gate = std::make_shared<HelperGate>([](const macos::Request&, const macos::helper_client::CallLimits&) -> Result<macos::Response> {
    return err("no daemon here");
  });
  // The tray title refresh does nothing here, so no window work interferes.
  be.refresh_tray_title = [](fw::AppHandle&, const models::SystemSnapshot&, const AppSettings&) {};
  app.manage(std::make_shared<Backend>(std::move(be)));
  app.manage(std::make_shared<settings::SettingsState>(AppSettings::default_()));
  // Setting up the tray must not run any tool; both checks below confirm it.
  ASSERT_TRUE(tray::setup_tray(app));
  EXPECT_TRUE(tools.calls().empty()) << "the first look ran a tool";
  EXPECT_EQ(ToolStandin::read(profiler_calls), "") << "the first look ran a tool";

  auto [hot_tx, hot_rx] = wake_channel();
  // A wake is queued before the loop starts so the cycle begins discovery at once.
  ASSERT_TRUE(hot_tx.try_send());
  std::thread device_poll([&, rx = std::move(hot_rx)]() mutable { tray::device_poll_cycle(app, rx); });
  std::vector<pid_t> running;
  // Waits up to about 30 s for the discovery's pid to appear.
  for (int i = 0; i < 3000 && (running = pids_in(pids)).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(running.size(), 1u) << "the discovery never started";

  fw::CommandRouter router = commands::command_router();
  std::optional<fw::CommandResult> answer;
  // Dispatched while the discovery is blocked in its sleeping tool.
  router.dispatch(
      app, "main", "get_snapshot", Json::object(), [&](fw::CommandResult r) { answer = std::move(r); },
      [](std::function<void()> task) { task(); });
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE((**answer).json().contains("host"));
  // Only the hung discovery's own tool ran: no identity, GPU or device tool.
  EXPECT_EQ(ToolStandin::read(profiler_calls), "SPBluetoothDataType -json\n");
  EXPECT_TRUE(tools.calls().empty());

  ::kill(running.front(), SIGKILL);  // ends the discovery's wait early
  device_poll.join();
}

// The daemon's server on a socket of its own, on this test's simulated Mac.
class Daemon {
 public:
  Daemon() {
    std::string tmpl = (fs::temp_directory_path() / "orvanite-shell-helper-XXXXXX").string();
    // mkdtemp replaces the X's in place, giving each daemon its own directory and socket.
    dir_ = ::mkdtemp(tmpl.data());
    options_.socket_path = (dir_ / "helper.sock").string();
    options_.accept_pause = 5ms;
    options_.stop = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::promise<void>>();
    auto ready = started->get_future();
    // The first log line fulfils the promise once; the shared once_flag ignores later lines, and
    // both are shared because the log function may be copied.
    options_.log = [started, once = std::make_shared<std::once_flag>()](std::string_view) {
      std::call_once(*once, [&] { started->set_value(); });
    };
    thread_ = std::thread([this] { (void)hs::run(options_); });
    // No call is made until the server has logged its first line.
    ready.wait();
  }
  ~Daemon() {
    // Sets stop, then joins before dir_ and options_ go, since the thread reads options_ through
    // this.
    options_.stop->store(true);
    thread_.join();
    fs::remove_all(dir_);
  }
  // Connects straight to this daemon's socket path.
  Result<macos::Response> call(const macos::Request& r) const { return macos::helper_client::call_at(options_.socket_path, r); }

 private:
  fs::path dir_;
  hs::Options options_;
  std::thread thread_;
};

// Empty when the connection or the read fails, so a comparison fails instead of crashing.
std::vector<uint8_t> smc_key(const std::string& key) {
  auto conn = macos::SmcConnection::open();
  if (!conn) return {};
  auto r = conn->read_bytes(key);
  return r ? r->second : std::vector<uint8_t>{};
}

TEST_F(CommandsTest, FanCommandsReachTheDaemonAndCarryItsRefusals) {
  SimEnv sim;
  auto daemon = std::make_unique<Daemon>();
  // Captures the pointer by reference so that after reset the calls go to a socket path that does
  // not exist.
  fake.daemon = [&daemon](const macos::Request& r) -> Result<macos::Response> {
    if (!daemon) return macos::helper_client::call_at("/nonexistent/helper.sock", r);
    return daemon->call(r);
  };

  auto manual = call("set_fan_manual", {{"id", 0}, {"rpm", 5000}});
  ASSERT_TRUE(manual) << manual.error();
  EXPECT_EQ(*manual, Json(nullptr));
  // F0Md reads 1 after a manual target and 0 after auto.
  EXPECT_EQ(smc_key("F0Md"), std::vector<uint8_t>{1});
  EXPECT_EQ(smc_key("F0Tg"), (std::vector<uint8_t>{0x00, 0x40, 0x9C, 0x45}));  // 5000.0 as a little-endian float

  auto automatic = call("set_fan_auto", {{"id", 0}});
  ASSERT_TRUE(automatic) << automatic.error();
  EXPECT_EQ(smc_key("F0Md"), std::vector<uint8_t>{0});

  auto status = call("smc_helper_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, Json(true));

  auto unknown = call("set_fan_auto", {{"id", 9}});
  ASSERT_FALSE(unknown);
  // A refusal for an unknown fan is the daemon's own text, not the not-installed message.
  EXPECT_NE(unknown.error(), std::string(macos::HELPER_NOT_INSTALLED_MESSAGE));
  EXPECT_FALSE(unknown.error().empty());

  daemon.reset();
  auto gone = call("set_fan_manual", {{"id", 0}, {"rpm", 5000}});
  ASSERT_FALSE(gone);
  // With no socket, the error is the not-installed message.
  EXPECT_EQ(gone.error(), macos::HELPER_NOT_INSTALLED_MESSAGE);
  status = call("smc_helper_status");
  ASSERT_TRUE(status);
  // Status answers false rather than rejecting.
  EXPECT_EQ(*status, Json(false));
}

}  // namespace
