/*
 * Exercises the desktop framework through its public functions: command dispatch with argument
 * checking and per-window grants, a registry of shared values keyed by type with its teardown
 * order, handling of termination signals, restart by exec, a JSON key-value store, embedded web
 * assets, login autostart entries, URL and version checks, tray image drawing, and browser-engine
 * switches. NullApp and InlineApp stand in for the application handle. temp_dir, read_file and
 * call give each test a fresh directory, exact file bytes and a reply collected on the spot. Tests
 * share nothing but the process's signal dispositions, which the signal test puts back before it
 * ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "framework/app_handle.h"
#include "framework/assets.h"
#include "framework/autostart.h"
#include "framework/config.h"
#include "framework/engine_setup.h"
#include "framework/invoke.h"
#include "framework/managed_state.h"
#include "framework/opener.h"
#include "framework/process_start.h"
#include "framework/store.h"
#include "framework/termination.h"
#include "framework/tray_image.h"

#include <QGuiApplication>

namespace fixture_assets {
// The asset table the Assets tests serve; those tests compare what it serves with the files in the
// fixture web-assets directory.
std::span<const orvanite::framework::EmbeddedAsset> fixture_web_assets();
}

namespace fwtest {

using namespace orvanite;
using namespace orvanite::framework;
namespace fs = std::filesystem;

// No test ever manages this type, so asking for it takes the fatal path checked by the death test.
struct Missing {};
// Shows, through its value, that the registry hands back the object it was first given.
struct Counter {
  int value = 0;
};

// Only what dispatch touches; windows and the rest are never reached here.
class NullApp : public AppHandle {
 public:
  Window* get_window(std::string_view) override { return nullptr; }
  Status emit(std::string_view, const Json&) override { return ok_status(); }
  // Refusing main-thread work means any path that needs the main thread fails with the text none
  // instead of running; InlineApp overrides this for the signal test.
  Status run_on_main_thread(std::function<void()>) override { return err("none"); }
  Result<std::optional<Monitor>> monitor_from_point(double, double) override { return std::optional<Monitor>(); }
  Result<std::optional<Monitor>> primary_monitor() override { return std::optional<Monitor>(); }
  Result<std::shared_ptr<TrayItem>> create_tray(TrayConfig) override { return err("none"); }
  Status set_activation_policy(ActivationPolicy) override { return ok_status(); }
  void exit(int) override {}
  void restart() override {}
  const std::string& package_version() const override { return version_; }
  const std::optional<RgbaImage>& default_window_icon() const override { return icon_; }
  fs::path app_data_dir() const override { return {}; }
  StateRegistry& states() const override { return states_; }

 private:
  std::string version_ = "1.0.0";
  std::optional<RgbaImage> icon_;
  // Mutable so the const states() accessor can still hand out a registry that callers may change.
  mutable StateRegistry states_;
};

// The process id and test name keep tests and concurrent runs apart, and remove_all clears
// leftovers from an earlier run with the same id and name. It must be called while a test is
// running, because current_test_info() has no test to report otherwise.
fs::path temp_dir() {
  fs::path dir = fs::temp_directory_path() /
                 ("orvanite-fw-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string read_file(const fs::path& p) {
  // Binary mode keeps the bytes exact for comparison; if the file is absent, nothing is copied and
  // the result is an empty string, which the polling store test relies on.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- commands ----

struct Outcome {
  bool ok;
  // Holding rejections as JSON strings lets results and rejection texts be checked with the same
  // equality.
  Json value;  // the result, or the rejection text
};

// The spawner runs each async job on a new thread and joins it before returning, so async commands
// also reply before dispatch returns. A missing reply fails the expectation, and the fallback
// outcome lets the table test go on to its remaining cases.
Outcome call(const CommandRouter& router, AppHandle& app, const std::string& label, const std::string& name,
             Json args) {
  std::optional<Outcome> out;
  router.dispatch(
      app, label, name, std::move(args),
      [&](CommandResult r) { out = r.ok() ? Outcome{true, r.value()} : Outcome{false, Json(r.error())}; },
      [](std::function<void()> job) { std::thread(std::move(job)).join(); });
  EXPECT_TRUE(out.has_value()) << "no reply for " << name;
  return out.value_or(Outcome{false, "no reply"});
}

// Registers commands that take u32, f64 and string arguments, one whose handler always fails, and
// one gated by a permission that is granted only to the window labelled main.
CommandRouter sample_router() {
  CommandRouter router;
  router.sync("set_fan_manual", [](Invocation& inv) -> CommandResult {
    // Arguments are read one at a time, so the first bad one is the one reported: with id 5 and no
    // rpm, the text names rpm.
    auto id = inv.arg_u32("id");
    if (!id) return err(id.error());
    auto rpm = inv.arg_u32("rpm");
    if (!rpm) return err(rpm.error());
    return Json{{"id", *id}, {"rpm", *rpm}};
  });
  router.sync("set_popup_window_size", [](Invocation& inv) -> CommandResult {
    auto w = inv.arg_f64("width");
    if (!w) return err(w.error());
    return Json(nullptr);
  });
  router.sync("track_screen", [](Invocation& inv) -> CommandResult {
    auto s = inv.arg_string("screen");
    if (!s) return err(s.error());
    // window_label comes from the label given to dispatch, so a call from popup with screen mac
    // answers popup:mac.
    return Json(inv.window_label + ":" + *s);
  });
  router.sync("fails", [](Invocation&) -> CommandResult { return err("helper is not installed"); });
  router.add_granted("plugin:window|hide", "core:window:allow-hide", CommandMode::Sync,
                     [](Invocation&) -> CommandResult { return Json(nullptr); });
  // Only main holds the permission, so the same command from popup is refused with not allowed on
  // window popup.
  router.grant("main", "core:window:allow-hide");
  return router;
}

TEST(Dispatch, AnswersAndRejectionTexts) {
  NullApp app;
  auto router = sample_router();
  // Each case pairs a window label, command and arguments with the expected ok flag and either the
  // result or the exact rejection text. Arguments the handler never reads, such as extra, are
  // ignored. A whole-valued float like 1000.0 is still refused as a u32, and 4294967296 is 2^32,
  // one above the largest u32.
  struct Case {
    const char* name;
    std::string label;
    std::string command;
    Json args;
    bool ok;
    Json expected;
  } cases[] = {
      {"result", "main", "set_fan_manual", {{"id", 1}, {"rpm", 6000}, {"extra", true}}, true, {{"id", 1}, {"rpm", 6000}}},
      {"window label", "popup", "track_screen", {{"screen", "mac"}}, true, "popup:mac"},
      {"negative", "main", "set_fan_manual", {{"id", 1}, {"rpm", -1}}, false,
       "invalid args `rpm` for command `set_fan_manual`: invalid value: integer `-1`, expected u32"},
      {"fraction", "main", "set_fan_manual", {{"id", 1}, {"rpm", 4.5}}, false,
       "invalid args `rpm` for command `set_fan_manual`: invalid type: floating point `4.5`, expected u32"},
      {"whole float", "main", "set_fan_manual", {{"id", 1000.0}, {"rpm", 1}}, false,
       "invalid args `id` for command `set_fan_manual`: invalid type: floating point `1000.0`, expected u32"},
      {"too large", "main", "set_fan_manual", {{"id", 4294967296LL}, {"rpm", 1}}, false,
       "invalid args `id` for command `set_fan_manual`: invalid value: integer `4294967296`, expected u32"},
      {"digits text", "main", "set_fan_manual", {{"id", "5"}, {"rpm", 1}}, false,
       "invalid args `id` for command `set_fan_manual`: invalid type: string \"5\", expected u32"},
      {"missing", "main", "set_fan_manual", {{"id", 5}}, false,
       "invalid args `rpm` for command `set_fan_manual`: invalid type: null, expected u32"},
      {"no args at all", "main", "set_popup_window_size", nullptr, false,
       "invalid args `width` for command `set_popup_window_size`: invalid type: null, expected f64"},
      {"text expected", "main", "track_screen", {{"screen", 3}}, false,
       "invalid args `screen` for command `track_screen`: invalid type: integer `3`, expected a string"},
      {"command error", "main", "fails", Json::object(), false, "helper is not installed"},
      {"null result", "main", "set_popup_window_size", {{"width", 1}, {"height", 2}}, true, nullptr},
      {"unknown", "main", "nope", Json::object(), false, "command nope not found"},
      {"granted", "main", "plugin:window|hide", Json::object(), true, nullptr},
      {"not granted", "popup", "plugin:window|hide", Json::object(), false,
       "command plugin:window|hide not allowed on window popup"},
  };
  // Every command is called through the same router, so the grant made in sample_router applies to
  // each case.
  for (const auto& c : cases) {
    Outcome got = call(router, app, c.label, c.command, c.args);
    EXPECT_EQ(got.ok, c.ok) << c.name;
    EXPECT_EQ(got.value, c.expected) << c.name;
  }
}

TEST(Dispatch, SyncRunsOnCallerAsyncOnWorker) {
  NullApp app;
  CommandRouter router;
  std::thread::id sync_thread, async_thread;
  router.sync("s", [&](Invocation&) -> CommandResult {
    sync_thread = std::this_thread::get_id();
    return Json(1);
  });
  router.async("a", [&](Invocation&) -> CommandResult {
    async_thread = std::this_thread::get_id();
    return Json(2);
  });
  std::vector<std::function<void()>> queued;
  std::vector<int> replies;
  // Queuing the job instead of running it lets the test choose when, and on which thread, the
  // async handler runs.
  auto spawn = [&](std::function<void()> job) { queued.push_back(std::move(job)); };
  // The async command is dispatched first to show that its reply cannot come before the sync
  // command's reply.
  router.dispatch(app, "main", "a", {}, [&](CommandResult r) { replies.push_back(r.value().json().get<int>()); }, spawn);
  router.dispatch(app, "main", "s", {}, [&](CommandResult r) { replies.push_back(r.value().json().get<int>()); }, spawn);
  // The sync command answered at once; the async one waits for its worker.
  EXPECT_EQ(replies, std::vector<int>{1});
  EXPECT_EQ(sync_thread, std::this_thread::get_id());
  ASSERT_EQ(queued.size(), 1u);
  std::thread worker(queued[0]);
  // The id is read before join, because a joined std::thread reports a default id.
  std::thread::id worker_id = worker.get_id();
  worker.join();
  EXPECT_EQ(async_thread, worker_id);
  // The async reply arrives only once its worker has run, after the sync reply.
  EXPECT_EQ(replies, (std::vector<int>{1, 2}));
}

// ---- managed state ----

TEST(ManagedState, LookupByTypeKeepsTheFirstValue) {
  // manage returns false for a second value of a type already held and keeps the first.
  // state<Counter>() returns the very object behind first, so a write through it shows up in
  // first.
  StateRegistry states;
  EXPECT_EQ(states.try_state<Counter>(), nullptr);
  auto first = std::make_shared<Counter>();
  EXPECT_TRUE(states.manage(first));
  EXPECT_FALSE(states.manage(std::make_shared<Counter>()));
  states.state<Counter>().value = 7;
  EXPECT_EQ(first->value, 7);
  EXPECT_EQ(&states.state<Counter>(), first.get());
}

// Values that write their end into one log.
struct EndLog {
  // Looker's thread and destructors on the test thread both add lines, hence the lock.
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};
// Each N is a distinct type, so the registry keeps each one as a separate value, and N names it in
// the log.
template <int N>
struct Logged {
  EndLog& log;
  ~Logged() { log.add(fmt::format("value {} gone", N)); }
};

// A thread that uses a value managed after its owner, as the charging
// animation's ticker uses the poll threads' wake channel.
struct Looker : ThreadOwner {
  // The thread sleeps on a condition whose predicate is never true, so only a stop request wakes
  // it. It then logs whether Logged<2>, managed after the Looker, is still in the registry.
  Looker(StateRegistry& states, EndLog& log) : log(log) {
    thread = std::jthread([&states, &log](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any cv;
      std::unique_lock lock(mutex);
      // The condition_variable_any wait that takes a stop_token returns as soon as a stop is
      // requested, with the predicate still false.
      cv.wait(lock, stop, [&] { return false; });
      log.add(states.try_state<Logged<2>>() != nullptr ? "stopped, value 2 there" : "stopped, value 2 gone");
    });
  }
  ~Looker() override { log.add("looker gone"); }
  // Joining here means the thread's log line is written before stop_threads returns, which keeps
  // the order of lines in the log fixed.
  void stop_threads() override {
    thread.request_stop();
    if (thread.joinable()) thread.join();
  }
  EndLog& log;
  std::jthread thread;
};

// The expected log shows that clear() first stops every thread while all values are still present,
// then destroys values newest first: Logged<2>, then the Looker, then Logged<1>.
TEST(ManagedState, ThreadsStopBeforeAnyValueGoesAndValuesGoNewestFirst) {
  EndLog log;
  {
    StateRegistry states;
    states.manage(std::shared_ptr<Logged<1>>(new Logged<1>{log}));
    states.manage(std::make_shared<Looker>(states, log));
    states.manage(std::shared_ptr<Logged<2>>(new Logged<2>{log}));
    states.clear();
    EXPECT_EQ(log.lines, (std::vector<std::string>{"stopped, value 2 there", "value 2 gone", "looker gone",
                                                   "value 1 gone"}));
    EXPECT_EQ(states.try_state<Logged<1>>(), nullptr);
    // A cleared registry takes values again, and its end clears them too.
    EXPECT_TRUE(states.manage(std::shared_ptr<Logged<1>>(new Logged<1>{log})));
  }
  // The registry's destructor disposes of the Logged<1> managed after clear(), so value 1 gone is
  // logged a second time.
  EXPECT_EQ(log.lines.back(), "value 1 gone");
}

TEST(ManagedStateDeathTest, MissingStateEndsTheProcessWithItsTypeName) {
  // The threadsafe style runs the death statement in a newly executed copy of the test binary
  // instead of a plain fork, which gtest advises once threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NullApp app;
  // The process must exit with code 101 and print exactly one line naming the missing type with
  // its namespace.
  EXPECT_EXIT(app.state<Missing>(), ::testing::ExitedWithCode(101),
              "^state\\(\\) called before manage\\(\\) for fwtest::Missing\n$");
}

// ---- ending signals ----

// Runs what is queued for the main thread at once, on the queuing thread.
class InlineApp : public NullApp {
 public:
  // fn runs on whichever thread queued it, so signal callbacks arrive without a main-thread loop.
  Status run_on_main_thread(std::function<void()> fn) override {
    fn();
    return ok_status();
  }
};

TEST(TerminationSignals, ASignalBecomesACallUntilStoppedAndThenChangesNothing) {
  // SIGHUP starts out ignored, as a parent may leave it, and the old disposition is saved so the
  // end of the test can restore it.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
  InlineApp app;
  std::mutex mutex;
  std::condition_variable heard;
  std::vector<int> calls;
  // Each call is recorded under the lock and wakes the waiter in calls_after.
  auto record = [&](AppHandle&, int signal) {
    std::lock_guard lock(mutex);
    calls.push_back(signal);
    heard.notify_all();
  };
  // Waits up to 30 seconds for n calls and returns a copy. On timeout it returns whatever was
  // recorded, so a lost signal fails an expectation instead of hanging the test.
  auto calls_after = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    heard.wait_for(lock, std::chrono::seconds(30), [&] { return calls.size() >= n; });
    return calls;
  };
  {
    // Held from the first moment: a signal that comes before the handling
    // starts is kept for it, even one that the parent left ignored.
    ASSERT_TRUE(TerminationSignals::hold());
    // Sent after hold() and before start(), so this SIGHUP has to be kept until the handling
    // starts.
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    auto signals = TerminationSignals::start(app, record);
    ASSERT_TRUE(signals) << signals.error();
    // A second start while the first handler is alive fails with a fixed text.
    auto second = TerminationSignals::start(app, [](AppHandle&, int) {});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "termination signals are already handled");
    EXPECT_EQ(calls_after(1), std::vector<int>{SIGHUP});

    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    EXPECT_EQ(calls_after(2), (std::vector<int>{SIGHUP, SIGHUP}));

    // Once stopped (the program is tearing itself down), a signal neither
    // ends the process nor calls anyone: the test goes on.
    (*signals)->stop_threads();
    // After stop_threads the test process survives SIGTERM, SIGINT and SIGHUP, and none of them
    // reaches record.
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ASSERT_EQ(::raise(s), 0);
    // The pause gives a late delivery time to show up before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls_after(2).size(), 2u);
  }
  // Once the first is gone, signals can be handled again.
  auto again = TerminationSignals::start(app, record);
  ASSERT_TRUE(again) << again.error();
  // The new handler receives this SIGTERM as the third recorded call.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(calls_after(3), (std::vector<int>{SIGHUP, SIGHUP, SIGTERM}));
  (*again)->stop_threads();
  // Restores SIGHUP's disposition from before the test so later tests see it unchanged.
  ASSERT_EQ(::sigaction(SIGHUP, &before, nullptr), 0);
}

// ---- restart in place ----

// The "Sig..." lines of a process's status.
std::string signal_lines(const std::string& status) {
  // Keeps only the blocked-mask and ignored-set lines, the two that the restart test compares
  // between the first image and the new one.
  std::istringstream in(status);
  std::string line, out;
  while (std::getline(in, line))
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) out += line + "\n";
  return out;
}

// The new image inherits no child of the old one, holds no descriptor of it
// but 0 to 2, and starts with the mask and the ignored signals the old one
// started with, whatever the old one changed meanwhile.
TEST(RestartInPlace, TheNewImageStartsAsTheFirstDid) {
  // The test process's own signal state, read before the fork, is the baseline the new image must
  // match.
  std::ifstream self("/proc/self/status");
  const std::string at_start = signal_lines(std::string(std::istreambuf_iterator<char>(self), {}));
  // A non-empty result shows that /proc is readable and the status has the expected lines.
  ASSERT_NE(at_start, "");
  const std::filesystem::path out = temp_dir() / "new-image";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Called before the child changes anything, so the state recorded here is the one the new
    // image is expected to start with.
    note_start_signals();
    // What a running program changes: descriptors without close-on-exec,
    // a signal ignored, another blocked.
    int fds[2];
    // pipe and dup leave descriptors from 3 upward without close-on-exec; exit code 2 marks a
    // failure in this setup.
    if (::pipe(fds) != 0 || ::dup(fds[1]) < 0) ::_exit(2);
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    // Children of the old image: one that has ended, one that would not.
    const pid_t ended = ::fork();
    // This child ends at once and stays a zombie until something reaps it.
    if (ended == 0) ::_exit(0);
    const pid_t running = ::fork();
    if (running == 0) {
      // Should it be left behind, it holds none of the test's output and
      // ends by itself.
      const int null = ::open("/dev/null", O_RDWR);
      // With /dev/null on 0 to 2, this child holds no end of the test's output, and alarm(60)
      // kills it if nothing else does.
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      ::alarm(60);
      for (;;) ::pause();
    }
    // The new image writes to stdout, so stdout is pointed at the output file; exit code 3 marks a
    // failure here.
    const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (to < 0 || ::dup2(to, STDOUT_FILENO) < 0) ::_exit(3);
    ::close(to);
    // The new image lists its descriptors and the children left, then reads
    // its signals through cat in its place: read from a child, the shell's
    // would race the shell blocking every signal around each fork.
    (void)restart_in_place("/bin/sh",
                           {"sh", "-c", "ls -m /proc/$$/fd; for p; do [ -e /proc/$p ] && echo \"left $p\"; done; "
                            "exec cat /proc/self/status",
                            "sh", std::to_string(ended), std::to_string(running)},
                           std::chrono::milliseconds(50));
    ::_exit(4);
  }
  // Exit 0 is cat's status, which shows the exec chain reached cat. Codes 2 and 3 mark setup
  // failures, and 4 means restart_in_place returned.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string printed = read_file(out);
  std::filesystem::remove_all(out.parent_path());
  const auto newline = printed.find('\n');
  ASSERT_NE(newline, std::string::npos) << printed;
  // The first line is ls -m's listing of the new image's descriptors, so only 0, 1 and 2 may
  // appear.
  EXPECT_EQ(printed.substr(0, newline), "0, 1, 2");
  // No left line means neither old child's pid exists any longer when the new image looks.
  EXPECT_EQ(printed.find("left"), std::string::npos) << printed;
  // Everything after the first line is cat's copy of the new image's status.
  EXPECT_EQ(signal_lines(printed.substr(newline + 1)), at_start);
}

// ---- key-value store ----

TEST(Store, MissingOrUnparsableFileOpensEmpty) {
  // A file that is not valid JSON, and one whose top level is an array, both open as an empty
  // store, just like an absent file.
  auto dir = temp_dir();
  {
    std::ofstream(dir / "broken.json") << "{\"a\": 1,";
    std::ofstream(dir / "array.json") << "[1, 2]";
  }
  StoreCollection stores(dir);
  for (const char* name : {"absent.json", "broken.json", "array.json"}) {
    auto store = stores.open(name);
    ASSERT_TRUE(store) << name;
    EXPECT_EQ((*store)->length(), 0u) << name;
  }
  // The broken file is left alone until something is saved.
  EXPECT_EQ(read_file(dir / "broken.json"), "{\"a\": 1,");
}

TEST(Store, OneStorePerNameLoadedOnFirstOpen) {
  // A second open of the same name returns the same store object (a->get() and b->get() compare
  // the held pointers), so a change on disk after the first open goes unseen.
  auto dir = temp_dir();
  std::ofstream(dir / "settings.json") << R"({"installId": "abc", "settings": {"b": 1}})";
  StoreCollection stores(dir);
  auto a = stores.open("settings.json");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->get("installId"), Json("abc"));
  std::ofstream(dir / "settings.json") << R"({"installId": "changed on disk"})";
  auto b = stores.open("settings.json");
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*b)->get("installId"), Json("abc"));
  // Names that climb out of the directory, or that are absolute, are refused.
  EXPECT_FALSE(stores.open("../escape.json"));
  EXPECT_FALSE(stores.open("/etc/passwd"));
}

TEST(Store, ExplicitSaveWritesPrettyJsonAtOnce) {
  auto dir = temp_dir();
  // An auto-save that never comes due: only the explicit save can write.
  StoreCollection stores(dir, std::chrono::hours(1));
  auto store = *stores.open("settings.json");
  // The saved text is indented by two spaces with keys sorted, so installId comes before settings
  // and a before b, and ü stays as UTF-8 bytes.
  store->set("settings", Json{{"b", 2}, {"a", {1, "ü"}}});
  store->set("installId", "x");
  // set alone does not write the file; only save or the auto-save does.
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(read_file(dir / "settings.json"),
            "{\n  \"installId\": \"x\",\n  \"settings\": {\n    \"a\": [\n      1,\n      \"ü\"\n    ],\n"
            "    \"b\": 2\n  }\n}");
  // Another run reads what this one saved.
  StoreCollection next_run(dir);
  EXPECT_EQ((*next_run.open("settings.json"))->get("settings"), (Json{{"a", {1, "ü"}}, {"b", 2}}));
}

TEST(Store, SavesByItselfAfterTheLastChange) {
  auto dir = temp_dir();
  // With a 20 ms auto-save delay, five quick sets must end in one file holding the last value, n
  // set to 4.
  StoreCollection stores(dir, std::chrono::milliseconds(20));
  auto store = *stores.open("s.json");
  for (int i = 0; i < 5; ++i) store->set("n", i);
  // Wait for the outcome, not for a time: the file must end up with the last value.
  std::string text;
  // Up to 500 polls of 10 ms each give the auto-save about five seconds to produce the expected
  // text.
  for (int spins = 0; spins < 500 && text != "{\n  \"n\": 4\n}"; ++spins) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = read_file(dir / "s.json");
  }
  EXPECT_EQ(text, "{\n  \"n\": 4\n}");
}

TEST(Store, SaveReplacesTheFileWholeAndReportsOsErrors) {
  auto dir = temp_dir();
  std::ofstream(dir / "s.json") << R"({"old": true})";
  StoreCollection stores(dir, std::chrono::hours(1));
  auto store = *stores.open("s.json");
  // A reader that opened the old file keeps the old bytes: the save puts a
  // new file in place instead of rewriting the old one in place.
  std::ifstream old_reader(dir / "s.json");
  store->set("new", 1);
  ASSERT_TRUE(store->save());
  std::stringstream old_text;
  old_text << old_reader.rdbuf();
  EXPECT_EQ(old_text.str(), R"({"old": true})");
  EXPECT_EQ(read_file(dir / "s.json"), "{\n  \"new\": 1,\n  \"old\": true\n}");
  // No temporary or backup file is left beside s.json after the save.
  for (const auto& entry : fs::directory_iterator(dir)) EXPECT_EQ(entry.path().filename(), "s.json");

  // A directory that cannot hold the file: the error names the OS error.
  std::ofstream(dir / "blocker") << "file";
  // The collection's directory is a regular file, so the save cannot create anything inside it.
  StoreCollection blocked(dir / "blocker", std::chrono::hours(1));
  auto bad = *blocked.open("s.json");
  bad->set("a", 1);
  Status saved = bad->save();
  ASSERT_FALSE(saved);
  // The error text is the OS message with its number, here ENOTDIR, which is 20 on Linux.
  EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
  EXPECT_EQ(bad->get("a"), Json(1));  // memory keeps the change
}

// ---- embedded assets ----

TEST(Assets, PathRules) {
  // A table checks which stored asset each request path resolves to.
  EmbeddedAssets assets(fixture_assets::fixture_web_assets());
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/app.js", "/app.js"},
      {"app.js", "/app.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/missing.png", "/index.html"},
      {"/settings/deep/route", "/index.html"},
  };
  // The empty path and / give /index.html, and a leading slash is optional. An extensionless path
  // tries .html, then a directory index. Any path not found, however deep, falls back to
  // /index.html.
  for (const auto& c : cases) EXPECT_EQ(assets.resolve(c.request), c.served) << c.request;
}

TEST(Assets, ServedDecompressedWithTheirType) {
  EmbeddedAssets assets(fixture_assets::fixture_web_assets());
  fs::path dir = fs::path(ORVANITE_TEST_FIXTURES) / "web-assets";
  struct Case {
    const char* request;
    const char* file;
    const char* mime;
  } cases[] = {
      {"/", "index.html", "text/html"},
      {"/app.js", "app.js", "text/javascript"},
      {"/docs", "docs/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    // serve returns decoded bytes equal to the source file, together with a MIME type based on the
    // resolved asset.
    auto served = assets.serve(c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->bytes, read_file(dir / c.file)) << c.request;
    EXPECT_EQ(served->mime_type, c.mime) << c.request;
  }
  // The stored form really is compressed: a damaged copy does not decode.
  const EmbeddedAsset* index = assets.find("/index.html");
  ASSERT_NE(index, nullptr);
  std::vector<unsigned char> damaged(index->data, index->data + index->size);
  // Cutting the stored stream in half leaves the decoder without its end, so brotli_decompress
  // must fail.
  damaged.resize(damaged.size() / 2);
  EXPECT_FALSE(brotli_decompress(damaged.data(), damaged.size()));
}

TEST(Assets, HtmlCarriesTheContentSecurityPolicyFirstInItsHead) {
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'\">";
  struct Case {
    const char* html;
    std::string want;
  } cases[] = {
      {"<!doctype html>\n<html>\n<head>\n<script src=/a.js></script></head></html>",
       "<!doctype html>\n<html>\n<head>" + meta + "\n<script src=/a.js></script></head></html>"},
      {"<HTML><HEAD lang=\"en\"><link rel=stylesheet href=/s.css></HEAD>",
       "<HTML><HEAD lang=\"en\">" + meta + "<link rel=stylesheet href=/s.css></HEAD>"},
      // A header element is no head; a meta before the doctype would switch to quirks mode.
      {"<!DOCTYPE html><body><header>x</header>", "<!DOCTYPE html>" + meta + "<body><header>x</header>"},
      {"<p>bare</p>", meta + "<p>bare</p>"},
  };
  // The meta goes right after the opening head tag, whatever its case or attributes. With no head
  // it goes after the doctype, and with neither it goes first.
  for (const auto& c : cases) EXPECT_EQ(with_content_security_policy(c.html, "default-src 'self'"), c.want) << c.html;
  // Quotes, angle brackets and ampersands in the policy are written as entities inside the content
  // attribute.
  EXPECT_EQ(with_content_security_policy("<head></head>", "a \"b\" <c> & d"),
            "<head><meta http-equiv=\"Content-Security-Policy\" content=\"a &quot;b&quot; &lt;c&gt; &amp; d\"></head>");
  // An empty policy leaves the document unchanged.
  EXPECT_EQ(with_content_security_policy("<head></head>", ""), "<head></head>");

  // Served documents carry it; other assets are served as stored.
  fs::path dir = fs::path(ORVANITE_TEST_FIXTURES) / "web-assets";
  // The second argument is the policy applied to served HTML documents.
  EmbeddedAssets assets(fixture_assets::fixture_web_assets(), "default-src 'self'");
  auto index = assets.serve("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->bytes, with_content_security_policy(read_file(dir / "index.html"), "default-src 'self'"));
  EXPECT_NE(index->bytes.find(meta), std::string::npos);
  auto script = assets.serve("/app.js");
  ASSERT_TRUE(script);
  // Non-HTML assets such as the script come back byte for byte as stored.
  EXPECT_EQ(script->bytes, read_file(dir / "app.js"));
}

// ---- launch at login ----

TEST(LaunchAtLogin, DesktopEntryWithTheHiddenArgument) {
  auto dir = temp_dir() / "autostart";
  // The entry file is named after the application name and placed in the given directory, which
  // temp_dir has not created.
  LaunchAtLogin login(dir, "Orvanite", "/opt/Orvanite App/bin/orvanite", {"--hidden"});
  // is_enabled reports false while no entry file exists.
  EXPECT_EQ(*login.is_enabled(), false);
  ASSERT_TRUE(login.enable());
  EXPECT_EQ(*login.is_enabled(), true);
  EXPECT_EQ(login.entry_path(), dir / "Orvanite.desktop");
  // The program path contains a space, so it is quoted on the Exec line, while --hidden is written
  // bare.
  EXPECT_EQ(read_file(dir / "Orvanite.desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Orvanite\n"
            "Comment=Orvanite startup script\n"
            "Exec=\"/opt/Orvanite App/bin/orvanite\" --hidden\n"
            "StartupNotify=false\n"
            "Terminal=false\n");
  ASSERT_TRUE(login.enable());  // enabling twice is fine
  ASSERT_TRUE(login.disable());
  EXPECT_EQ(*login.is_enabled(), false);
  EXPECT_FALSE(fs::exists(dir / "Orvanite.desktop"));
  // Disabling when no entry exists still succeeds.
  EXPECT_TRUE(login.disable());  // nothing to remove is not an error
}

// An argument is quoted only when it needs to be. Inside the quotes, dollar, backtick, double
// quote and backslash get a backslash and percent is doubled, so 100% becomes "100%%", and the
// empty argument becomes a pair of quotes.
TEST(LaunchAtLogin, ExecQuoting) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"/usr/bin/orvanite", "/usr/bin/orvanite"},
      {"--hidden", "--hidden"},
      {"/home/a b/x", "\"/home/a b/x\""},
      {"/tmp/$HOME`x`\"q\\", "\"/tmp/\\$HOME\\`x\\`\\\"q\\\\\""},
      {"100%", "\"100%%\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.arg), c.quoted) << c.arg;
}

// ---- small rules ----

TEST(Opener, OnlyWebLinks) {
  for (const char* ok : {"https://example.com/x?y=1", "http://localhost:8080/", "HTTPS://EXAMPLE.COM"})
    EXPECT_TRUE(check_openable_url(ok)) << ok;
  struct Case {
    const char* url;
    const char* text;
  } refused[] = {
      {"file:///etc/passwd", "refused to open file:///etc/passwd: only http and https URLs are opened"},
      {"javascript:alert(1)", "refused to open javascript:alert(1): only http and https URLs are opened"},
      {"/usr/bin/xterm", "refused to open /usr/bin/xterm: only http and https URLs are opened"},
      {"https://", "refused to open https://: only http and https URLs are opened"},
      {"", "refused to open : only http and https URLs are opened"},
  };
  for (const auto& c : refused) {
    Status s = check_openable_url(c.url);
    ASSERT_FALSE(s) << c.url;
    // Every refusal uses the same wording, with the URL as given, even when it is empty.
    EXPECT_EQ(s.error(), c.text);
  }
}

TEST(Config, SemanticVersions) {
  for (const char* good : {"0.1.0-alpha.30", "1.2.3", "10.0.0+build.5", "1.0.0-rc.1+x"})
    EXPECT_TRUE(is_semantic_version(good)) << good;
  // Leading zeros in numeric parts or prerelease numbers, an empty prerelease, a v prefix, and
  // anything other than three core numbers are all refused.
  for (const char* bad : {"0.1", "01.2.3", "1.2.3-", "1.2.3-alpha.01", "v1.2.3", "1.2.3.4", ""})
    EXPECT_FALSE(is_semantic_version(bad)) << bad;
}

// The toolkit, drawing without a display, for as long as a test runs.
struct OffscreenToolkit {
  // Static because QGuiApplication keeps argc and argv and needs them valid for as long as it
  // exists.
  static inline int argc = 1;
  static inline char name[] = "framework_test";
  static inline char* argv[] = {name, nullptr};
  // Members are initialised in declaration order, so this setenv runs before app is constructed
  // and the offscreen platform is picked up.
  const int platform = ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app{argc, argv};
};

// A system tray takes only an image: the title must be drawn into it.
TEST(TrayImage, TheTitleIsDrawnBesideTheIcon) {
  OffscreenToolkit toolkit;

  const Rgba ink{20, 30, 40, 255};
  // Counts pixels with any alpha, reading every fourth byte from index 3.
  auto inked = [](const RgbaImage& image) {
    size_t n = 0;
    for (size_t i = 3; i < image.rgba.size(); i += 4) n += image.rgba[i] != 0;
    return n;
  };
  auto pixel = [](const RgbaImage& image, uint32_t x, uint32_t y) {
    // Pixels are stored row by row, four bytes each, in RGBA order.
    const uint8_t* p = &image.rgba[(size_t(y) * image.width + x) * 4];
    return Rgba{p[0], p[1], p[2], p[3]};
  };

  const RgbaImage title = tray_icon_image("CPU 7%", std::nullopt, false, ink, 44);
  // The requested height, 44, is kept, and the width grows with the text.
  EXPECT_EQ(title.height, 44u);
  EXPECT_GT(title.width, title.height) << "six characters side by side";
  EXPECT_GT(inked(title), 50u);
  EXPECT_EQ(title.rgba.size(), size_t(title.width) * title.height * 4);
  const RgbaImage longer = tray_icon_image("CPU 7% \u00b7 RAM 50%", std::nullopt, false, ink, 44);
  EXPECT_GT(longer.width, title.width);

  // A template icon is painted in the ink, in front of the title.
  const RgbaImage white_icon{std::vector<uint8_t>(32 * 32 * 4, 255), 32, 32};
  const RgbaImage both = tray_icon_image("CPU 7%", white_icon, true, ink, 44);
  EXPECT_GT(both.width, title.width);
  // The point 16,22 falls inside the icon at the left, and a white template icon is painted in the
  // ink colour.
  EXPECT_EQ(pixel(both, 16, 22), ink);
  const RgbaImage icon_only = tray_icon_image("", white_icon, true, ink, 44);
  EXPECT_EQ(icon_only.width, 33u);  // 32 wide at 33 of 44 high
  EXPECT_EQ(pixel(icon_only, 16, 22), ink);

  // Nothing to show: one clear pixel, never an uninitialised one.
  const RgbaImage none = tray_icon_image("", std::nullopt, false, ink, 44);
  // Nothing to draw still gives a valid 1 by 1 buffer with zero alpha.
  EXPECT_EQ(none.width, 1u);
  EXPECT_EQ(none.height, 1u);
  EXPECT_EQ(pixel(none, 0, 0).a, 0);
}

// A system tray that gives the item a small square: the words of the title
// go to the tooltip, and the square shows the application's icon.
TEST(TrayImage, ASquareTrayIconShowsTheAppIconAndTheTitleAsTooltip) {
  OffscreenToolkit toolkit;

  const Rgba ink{20, 30, 40, 255};
  const RgbaImage app_icon{std::vector<uint8_t>(32 * 32 * 4, 255), 32, 32};
  // A rendered title: wide, as the menu bar shows it.
  const RgbaImage title_image{std::vector<uint8_t>(150 * 36 * 4, 255), 150, 36};
  // The reference for what a square tray shows: the app icon as a template, drawn with nothing
  // beside it.
  const RgbaImage app_icon_alone = tray_icon_image("", app_icon, true, ink, 44);
  struct Case {
    const char* name;
    bool square;
    std::string title;
    std::optional<RgbaImage> icon;
    std::string title_text;
    std::optional<RgbaImage> app_icon;
    RgbaImage shown;
    std::string tooltip;
  };
  // In a square tray, a title image or title text is replaced by the app icon, and the title text
  // becomes the tooltip, or the application name when the text is empty. Without an app icon the
  // title is drawn instead. A tray that is not square shows the title image, and the tooltip falls
  // back to the application name.
  const Case cases[] = {
      {"title image", true, "", title_image, "57% 1200 rpm", app_icon, app_icon_alone, "57% 1200 rpm"},
      {"plain title", true, "CPU 7%", app_icon, "CPU 7%", app_icon, app_icon_alone, "CPU 7%"},
      {"no title text", true, "", app_icon, "", app_icon, app_icon_alone, "Orvanite"},
      {"no app icon", true, "CPU 7%", std::nullopt, "CPU 7%", std::nullopt,
       tray_icon_image("CPU 7%", std::nullopt, true, ink, 44), "CPU 7%"},
      {"a tray as wide as the title", false, "", title_image, "57% 1200 rpm", app_icon,
       tray_icon_image("", title_image, true, ink, 44), "Orvanite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrayLook look = system_tray_look(c.square, c.title, c.icon, true, c.title_text, c.app_icon, "Orvanite", ink, 44);
    EXPECT_EQ(look.tooltip, c.tooltip);
    EXPECT_EQ(look.icon.width, c.shown.width);
    EXPECT_EQ(look.icon.height, c.shown.height);
    // Whole pixel buffers are compared, not only their sizes.
    EXPECT_TRUE(look.icon.rgba == c.shown.rgba);
  }
  EXPECT_EQ(app_icon_alone.width, 33u) << "the square holds the icon alone";
}

}  // namespace fwtest

TEST(EngineSetup, SwitchesAddedToTheUsersOwn) {
  // Runs of spaces in the user's switches are collapsed, and --process-per-site is added once
  // unless already present. Only the exact token --disable-gpu sets software; --disable-gpus and
  // --disable-gpu-compositing do not. In these cases --no-zygote appears only alongside
  // --no-sandbox and is never added twice.
  struct Case {
    const char* user;
    const char* switches;
    bool software;
  } cases[] = {
      {"", "--process-per-site", false},
      {"--disable-gpu", "--disable-gpu --process-per-site", true},
      {"  --no-sandbox   --disable-gpu ", "--no-sandbox --disable-gpu --process-per-site --no-zygote", true},
      {"--process-per-site --no-sandbox --no-zygote", "--process-per-site --no-sandbox --no-zygote", false},
      {"--disable-gpu-compositing --disable-gpus", "--disable-gpu-compositing --disable-gpus --process-per-site", false},
      {"--js-flags=--no-opt", "--js-flags=--no-opt --process-per-site", false},
  };
  for (const auto& c : cases) {
    orvanite::framework::EngineSetup setup = orvanite::framework::engine_setup(c.user);
    EXPECT_EQ(setup.switches, c.switches) << c.user;
    EXPECT_EQ(setup.software, c.software) << c.user;
  }
}
