// Cost of one whole host poll as the host poll thread makes it on the default
// simulated laptop: the collection, then the emit (cached devices, title,
// the snapshot's text handed to the windows). Counted in instructions by
// valgrind's callgrind (median of several polls, each counted alone), then
// timed. Polls are spaced as the thread spaces them, so the network and CPU
// readers sample afresh each time. The daemon is left out: its calls fail
// at once.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>
#include <valgrind/callgrind.h>
#include <valgrind/valgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "framework/app_handle.h"
#include "lib.h"
#include "settings.h"
#include "tray_delivery.h"
#include "tray_item.h"

namespace {

namespace fw = orvanite::framework;
using namespace orvanite;

// The windows as the framework sees them: each event's payload becomes the
// text the pages receive.
class BenchWindow : public fw::Window {
 public:
  // A window that only keeps its label. Every action succeeds without effect, and every query
  // gives a fixed answer: hidden, unfocused, scale 1, zero size and position, light theme.
  explicit BenchWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Status show() override { return ok_status(); }
  Status hide() override { return ok_status(); }
  Status set_focus() override { return ok_status(); }
  Status unminimize() override { return ok_status(); }
  Result<bool> is_visible() const override { return false; }
  Result<bool> is_minimized() const override { return false; }
  Result<bool> is_focused() const override { return false; }
  Result<bool> is_decorated() const override { return false; }
  Result<bool> is_resizable() const override { return false; }
  Result<bool> is_always_on_top() const override { return false; }
  Result<double> scale_factor() const override { return 1.0; }
  Result<fw::PhysicalSize> inner_size() const override { return fw::PhysicalSize{}; }
  Result<fw::PhysicalSize> outer_size() const override { return fw::PhysicalSize{}; }
  Result<fw::PhysicalPosition> inner_position() const override { return fw::PhysicalPosition{}; }
  Result<fw::PhysicalPosition> outer_position() const override { return fw::PhysicalPosition{}; }
  Status set_size(fw::LogicalSize) override { return ok_status(); }
  Status set_position(fw::LogicalPosition) override { return ok_status(); }
  Result<std::optional<fw::Monitor>> current_monitor() const override { return std::optional<fw::Monitor>(); }
  Result<fw::Theme> theme() const override { return fw::Theme::Light; }
  Status set_theme(std::optional<fw::Theme>) override { return ok_status(); }
  Status set_background_color(fw::Rgba) override { return ok_status(); }
  Status set_webview_background_color(fw::Rgba) override { return ok_status(); }
  Status start_dragging() override { return ok_status(); }

 private:
  std::string label_;
};

// Holds the two windows the snapshot text goes to. It records the last emitted payload, so the
// cost of turning the payload into text is part of every emit.
class BenchApp : public fw::AppHandle {
 public:
  BenchApp() {
    windows_.emplace("main", std::make_unique<BenchWindow>("main"));
    windows_.emplace("popup", std::make_unique<BenchWindow>("popup"));
  }
  fw::Window* get_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  // A JSON payload is serialized here with dump(). An emit_text payload arrives as text already
  // and is only copied.
  Status emit(std::string_view, const fw::Json& payload) override {
    sent = payload.dump();
    return ok_status();
  }
  Status emit_text(std::string_view, const fw::JsonText& payload) override {
    sent = payload.text;
    return ok_status();
  }
  // Work queued for the main thread runs at once on the calling thread, so its cost falls inside
  // the poll being measured or counted.
  Status run_on_main_thread(std::function<void()> fn) override {
    fn();
    return ok_status();
  }
  Result<std::optional<fw::Monitor>> monitor_from_point(double, double) override {
    return std::optional<fw::Monitor>();
  }
  Result<std::optional<fw::Monitor>> primary_monitor() override { return std::optional<fw::Monitor>(); }
  // Creating a menu-bar item always fails with an error.
  Result<std::shared_ptr<fw::TrayItem>> create_tray(fw::TrayConfig) override { return err("no menu bar"); }
  Status set_activation_policy(fw::ActivationPolicy) override { return ok_status(); }
  void exit(int) override {}
  void restart() override {}
  const std::string& package_version() const override { return version_; }
  const std::optional<fw::RgbaImage>& default_window_icon() const override { return icon_; }
  std::filesystem::path app_data_dir() const override { return {}; }
  fw::StateRegistry& states() const override { return states_; }

  std::string sent;

 private:
  std::map<std::string, std::unique_ptr<BenchWindow>> windows_;
  std::string version_ = "0";
  std::optional<fw::RgbaImage> icon_;
  mutable fw::StateRegistry states_;
};

BenchApp& bench_app() {
  // Built once, on first use, on the heap and never deleted. The same app and its states therefore
  // serve every benchmark and the counting run.
  static BenchApp* app = [] {
    auto* a = new BenchApp;
    Backend be = lib::real_backend();
    // The gate's function returns an error for every request and limit without opening any
    // connection.
    be.helper_gate = std::make_shared<HelperGate>([](const platform::macos::Request&,
                        const platform::macos::helper_client::CallLimits&) -> Result<platform::macos::Response> {
      return err("no daemon in the benchmark");
    });
    // Registers the states that backend(), state<>() and the tray emit look up by type.
    // SettingsState starts from the default settings.
    a->manage(std::make_shared<Backend>(std::move(be)));
    a->manage(std::make_shared<settings::SettingsState>(models::AppSettings::default_()));
    a->manage(std::make_shared<tray::TrayState>());
    a->manage(std::make_shared<tray::LatestSnapshot>());
    return a;
  }();
  return *app;
}

// The collection half of a poll on its own, so it can be counted and timed apart from the emit.
models::SystemSnapshot collect() { return backend(bench_app()).collect_host_snapshot(); }

void emit(const models::SystemSnapshot& snapshot) {
  BenchApp& app = bench_app();
  tray::emit_snapshot(app, snapshot, app.state<settings::SettingsState>().get());
}

// What the host poll thread does in one cycle, its wait left out.
void whole_poll() {
  BenchApp& app = bench_app();
  // The settings are copied once before the collection, so the emit uses the settings that were in
  // force when the poll began.
  const models::AppSettings settings = app.state<settings::SettingsState>().get();
  const models::SystemSnapshot snapshot = backend(app).collect_host_snapshot();
  tray::emit_snapshot(app, snapshot, settings);
}

// Longer than the readers' shortest sampling window (network rates, 0.25 s).
void pause_between_polls() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

void warm_up() {
  // The simulated laptop's devices in the cache, as the device poll thread
  // leaves them; identity tools, the GPU probe, fonts, the charging animation
  // of the first title and what the readers learn once.
  backend(bench_app()).refresh_device_cache();
  // Three polls, each followed by a pause, so the first measured poll starts after fresh sampling
  // windows.
  for (int i = 0; i < 3; ++i) {
    whole_poll();
    pause_between_polls();
  }
}

// An odd count makes the median a real sample: of 9 sorted counts it is the fifth, at index 9 / 2
// = 4.
constexpr int COUNTED_POLLS = 9;

// Under callgrind: each part of each poll counted alone, one dump apiece.
void count_instructions() {
  // Warm-up runs before the first zeroing, so its instructions are discarded along with it.
  warm_up();
  for (int i = 0; i < COUNTED_POLLS; ++i) {
    // A pause comes before the whole poll and before the collection, since both sample the network
    // and CPU rates. The emit follows the collection directly because it samples nothing.
    pause_between_polls();
    // Each zero-then-dump pair produces one callgrind dump that holds only the code run between
    // them, labeled with the name given to the dump.
    CALLGRIND_ZERO_STATS;
    whole_poll();
    CALLGRIND_DUMP_STATS_AT("poll");
    pause_between_polls();
    CALLGRIND_ZERO_STATS;
    models::SystemSnapshot s = collect();
    CALLGRIND_DUMP_STATS_AT("collect");
    CALLGRIND_ZERO_STATS;
    emit(s);
    CALLGRIND_DUMP_STATS_AT("emit");
  }
}

// Runs this program under callgrind and prints the median count of each part.
void report_instructions(const char* self) {
  // The output directory is named after this process's id, so runs made at the same time don't mix
  // their dumps.
  const std::string out = (std::filesystem::temp_directory_path() /
                           ("orvanite-poll-callgrind-" + std::to_string(::getpid())))
                              .string();
  std::filesystem::create_directories(out);
  // Reruns this executable in counting mode under callgrind. The child inherits the
  // state-directory variable set in main, so it works in the same simulated state. Each dump gets
  // its own file in the directory, and the child's printed output is thrown away.
  const std::string cmd = "valgrind --tool=callgrind --callgrind-out-file=" + out +
                          "/cg.out --dump-instr=no --compress-strings=no '" + self +
                          "' --count-instructions >/dev/null 2>&1";
  // Any nonzero status, whether valgrind is missing or the child failed, prints the command and
  // leaves the instruction counts out.
  if (std::system(cmd.c_str()) != 0) {
    std::printf("instructions: valgrind failed or is missing (%s)\n", cmd.c_str());
    std::filesystem::remove_all(out);
    return;
  }
  std::map<std::string, std::vector<long long>> counts;
  // A dump made by name carries a trigger line ending in that name. The dump written at program
  // end has a different trigger, so its part stays empty and it is skipped.
  const std::regex trigger("^desc: Trigger: Client Request: (\\w+)");
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    std::ifstream in(entry.path());
    std::string line, part;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, trigger)) part = m[1];
      // The first number after the summary or totals label is the dump's instruction count, so
      // "summary: 1234567" gives 1234567. Reading stops there, which yields one count per file.
      if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0) {
        if (!part.empty()) counts[part].push_back(std::stoll(line.substr(line.find(' ') + 1)));
        break;
      }
    }
  }
  std::filesystem::remove_all(out);
  for (const char* part : {"poll", "collect", "emit"}) {
    // operator[] adds an empty vector for a part that produced no dump, and that part is then
    // skipped.
    auto& v = counts[part];
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    // v.size() / 2 picks the median. The minimum and maximum are the two ends of the sorted
    // counts, and all are shown in millions.
    std::printf("instructions, %-7s median %.3f M (min %.3f M, max %.3f M, %zu polls)\n", part,
                double(v[v.size() / 2]) / 1e6, double(v.front()) / 1e6, double(v.back()) / 1e6, v.size());
  }
}

void BM_WholePoll(benchmark::State& state) {
  for (auto _ : state) {
    whole_poll();
    // Timing is paused around the wait, so only the poll is measured. Each iteration still takes
    // at least 300 ms, hence a fixed 20 iterations.
    state.PauseTiming();
    pause_between_polls();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WholePoll)->Unit(benchmark::kMicrosecond)->Iterations(20);

void BM_Collect(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(collect());
    state.PauseTiming();
    pause_between_polls();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Collect)->Unit(benchmark::kMicrosecond)->Iterations(20);

void BM_Emit(benchmark::State& state) {
  // The emit reuses one collected snapshot, since it samples nothing and needs no pause between
  // runs.
  const models::SystemSnapshot s = collect();
  for (auto _ : state) emit(s);
}
BENCHMARK(BM_Emit)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // In counting mode, main skips the benchmarks and only makes the dumps. A state-directory
  // variable inherited from the reporting parent is kept, so both processes share one directory
  // and the parent removes it.
  const bool counting = argc > 1 && std::string(argv[1]) == "--count-instructions";
  if (!counting || !std::getenv("ORVANITE_SIM_STATE_DIR")) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvanite-bench-XXXXXX").string();
    ::setenv("ORVANITE_SIM_STATE_DIR", ::mkdtemp(tmpl.data()), 1);
  }
  ::unsetenv("ORVANITE_SIM_PROFILE");
  const std::filesystem::path state_dir = std::getenv("ORVANITE_SIM_STATE_DIR");
  if (counting) {
    count_instructions();
    return 0;
  }
  // The report runs only when this process is not itself under valgrind, so the counting child
  // never starts another valgrind.
  if (!RUNNING_ON_VALGRIND) report_instructions(argv[0]);
  warm_up();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(state_dir);
  return 0;
}
