/*
 * Tests the macOS host code against simulated tools and hand-built property lists. The ioreg XML
 * parse and probe_gpu_load feed GpuLoadReader, whose cache is driven here through
 * read_gpu_load_with with a fixed clock and a counting probe. Each case's expected value traces
 * one rule: freshness, failure counting, visibility, or fallback order. The cmd_stdout,
 * read_host_identity and parse_model_name tests pin how tool output is trimmed, rejected, or
 * replaced by defaults.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "platform/macos/battery_iokit.h"
#include "platform/macos/gpu_load.h"
#include "platform/macos/host.h"
#include "sim_env.h"
#include "tool_standin.h"

using namespace orvanite::platform::macos;
using namespace std::chrono_literals;
using orvanite::testing::SimEnv;

namespace {

// Wraps a fragment in a plist root, parses it, and hands the root to PlistPtr so it is released
// after the search; a fragment that fails to parse is reported with its own text.
std::optional<double> utilization_of(const std::string& xml_value) {
  std::string xml = "<plist version=\"1.0\">" + xml_value + "</plist>";
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  EXPECT_NE(root, nullptr) << xml_value;
  PlistPtr owned(root);
  return find_device_utilization(root);
}

// Builds one accelerator entry, a dictionary whose PerformanceStatistics dictionary holds the
// given key and value pairs.
std::string stats(const std::string& inner) {
  return "<dict><key>PerformanceStatistics</key><dict>" + inner + "</dict></dict>";
}

}  // namespace

// The cases pin the search: the first usable value in document order wins, at any depth. Numeric
// text counts only when it parses whole and finite, so " 12", "busy" and "inf" are rejected, and a
// rejected value lets a later one win. A bare value or an empty array yields nothing.
TEST(GpuLoad, FindDeviceUtilization) {
  struct Case {
    const char* name;
    std::string xml;
    std::optional<double> want;
  } cases[] = {
      {"second accelerator has it",
       "<array>" + stats("<key>Tiler Utilization %</key><integer>5</integer>") +
           stats("<key>Device Utilization %</key><integer>37</integer>") + "</array>",
       37.0},
      {"text number", "<array>" + stats("<key>Device Utilization %</key><string>12.5</string>") + "</array>", 12.5},
      {"text that is not a number is passed over",
       "<array>" + stats("<key>Device Utilization %</key><string>busy</string>") +
           stats("<key>Device Utilization %</key><real>55.5</real>") + "</array>",
       55.5},
      {"text with spaces is not a number",
       "<array>" + stats("<key>Device Utilization %</key><string> 12</string>") + "</array>", std::nullopt},
      {"infinite text is passed over",
       "<array>" + stats("<key>Device Utilization %</key><string>inf</string>") + "</array>", std::nullopt},
      {"nested below other values, document order",
       "<dict><key>a</key><dict><key>deeper</key><array>" + stats("<key>Device Utilization %</key><integer>9</integer>") +
           "</array></dict><key>b</key>" + stats("<key>Device Utilization %</key><integer>8</integer>") + "</dict>",
       9.0},
      {"statistics that are not a dictionary are searched like any value",
       "<dict><key>PerformanceStatistics</key><array>" + stats("<key>Device Utilization %</key><integer>4</integer>") +
           "</array></dict>",
       4.0},
      {"bare value", "<integer>7</integer>", std::nullopt},
      {"nothing", "<array/>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(utilization_of(c.xml), c.want) << c.name;
}

// A fresh SimEnv per iteration, destroyed before the next case sets up its own profile.
TEST(GpuLoad, ProbeRunsTheToolOfTheProfile) {
  struct Case {
    const char* profile;
    std::optional<double> want;
  } cases[] = {
      {"", 23.0},             // the default laptop
      {"gpu-real", 0.0},      // a real accelerator node, idle
      {"gpu-high", 100.0},    // clamped
      {"gpu-fails", std::nullopt},
      {"gpu-empty", std::nullopt},
      {"no-smc", std::nullopt},  // no such tool output: the tool fails
  };
  for (const auto& c : cases) {
    SimEnv env(c.profile);
    EXPECT_EQ(probe_gpu_load(), c.want) << c.profile;
  }
}

// Gives each test direct control of time and probe outcome, so no tool runs and the cache rules
// can be checked step by step.
class GpuCacheTest : public ::testing::Test {
 protected:
  // Each test starts with a reader of its own: no result, no failure.
  std::unique_ptr<GpuLoadReader> gpu = std::make_unique<GpuLoadReader>();

  std::optional<double> read_at(Instant t, std::optional<double> result) {
    // The probe captures `result` by value and the fixture by reference, so each call bumps
    // `probes` and returns the reading chosen for that read.
    return gpu->read_gpu_load_with([t] { return t; }, [&, result] {
      ++probes;
      return result;
    });
  }

  const Instant t0 = Instant{} + 1000s;
  // Counts only probes started through read_at.
  int probes = 0;
};

// While nobody can see the GPU load, a poll takes the last result and runs no
// `ioreg`; once someone can, it probes again.
TEST_F(GpuCacheTest, NoProbeWhileNobodySeesTheGpuLoad) {
  // Only `ioreg` is stood in for; `answer` replaces its output for the exact command line, so a
  // later probe can see a different percentage than the cached one.
  ToolStandin tools({"ioreg"});
  auto answer = [&](int percent) {
    tools.answer("ioreg -r -c IOAccelerator -a -l -w0",
                 "<plist version=\"1.0\"><array>" +
                     stats("<key>Device Utilization %</key><integer>" + std::to_string(percent) + "</integer>") +
                     "</array></plist>");
  };
  answer(23);
  gpu->set_gpu_load_wanted(false);
  EXPECT_EQ(gpu->read_gpu_load(), std::nullopt);
  EXPECT_TRUE(tools.calls().empty());
  gpu->set_gpu_load_wanted(true);
  EXPECT_EQ(gpu->read_gpu_load(), 23.0);
  // Hidden again after output changes to 50: the read returns the cached 23 and runs no tool.
  gpu->set_gpu_load_wanted(false);
  answer(50);
  EXPECT_EQ(gpu->read_gpu_load(), 23.0);
  gpu = std::make_unique<GpuLoadReader>();  // a new reader, still unseen
  gpu->set_gpu_load_wanted(false);
  EXPECT_EQ(gpu->read_gpu_load(), std::nullopt);
  // Still only the one probe made while the load was wanted.
  EXPECT_EQ(tools.calls().size(), 1u);
  gpu->set_gpu_load_wanted(true);
  EXPECT_EQ(gpu->read_gpu_load(), 50.0);
}

// Trace: 40 at t0 is kept through t0+1999ms without probing. At t0+2s it has expired and the probe
// returns nothing. That empty result is still fresh at t0+3s, and t0+4s probes again and gets 50,
// making three probes.
TEST_F(GpuCacheTest, ResultsAreKeptForTwoSeconds) {
  EXPECT_EQ(read_at(t0, 40.0), 40.0);
  EXPECT_EQ(read_at(t0 + 1999ms, 99.0), 40.0);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(read_at(t0 + 2s, std::nullopt), std::nullopt);
  EXPECT_EQ(read_at(t0 + 3s, 50.0), std::nullopt);  // a missing reading is cached too
  EXPECT_EQ(read_at(t0 + 4s, 50.0), 50.0);
  EXPECT_EQ(probes, 3);
}

// Trace: failures at t0 and t0+2s, then 30 resets the count. Failures at t0+6s, t0+8s and t0+10s
// make three in a row, and after that no probe runs, even 990 seconds later.
TEST_F(GpuCacheTest, ThreeFailuresInARowGiveUpForGood) {
  EXPECT_EQ(read_at(t0, std::nullopt), std::nullopt);
  EXPECT_EQ(read_at(t0 + 2s, std::nullopt), std::nullopt);
  EXPECT_EQ(read_at(t0 + 4s, 30.0), 30.0);  // a value resets the count
  EXPECT_EQ(read_at(t0 + 6s, std::nullopt), std::nullopt);
  EXPECT_EQ(read_at(t0 + 8s, std::nullopt), std::nullopt);
  EXPECT_EQ(probes, 5);
  EXPECT_EQ(read_at(t0 + 10s, std::nullopt), std::nullopt);  // third in a row
  EXPECT_EQ(probes, 6);
  EXPECT_EQ(read_at(t0 + 12s, 70.0), std::nullopt);
  EXPECT_EQ(read_at(t0 + 1000s, 70.0), std::nullopt);
  EXPECT_EQ(probes, 6);
}

// The slow thread probes at t0+3s, after the 40 has expired, and blocks inside its probe. Its
// probe does not bump `probes`, so the counter stays at 1 throughout.
TEST_F(GpuCacheTest, ACallerDuringAProbeTakesTheLastResultAndRunsNoOther) {
  EXPECT_EQ(read_at(t0, 40.0), 40.0);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread slow([&] {
    gpu->read_gpu_load_with([&] { return t0 + 3s; }, [&] {
      entered.set_value();
      released.wait();
      return std::optional<double>(60.0);
    });
  });
  entered.get_future().wait();
  // Were the cache locked over the probe, this read would wait for it.
  auto during = std::async(std::launch::async, [&] { return read_at(t0 + 3s, 99.0); });
  // The 30 s bound turns a blocked read into a failure instead of a hang. Releasing and joining
  // before the assert keeps the slow thread from outliving the test.
  const bool answered = during.wait_for(30s) == std::future_status::ready;
  release.set_value();
  slow.join();
  ASSERT_TRUE(answered) << "a second reader waited for the running probe";
  EXPECT_EQ(during.get(), 40.0);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(read_at(t0 + 4s, 99.0), 60.0);  // the probe's result, stored when it ended
  EXPECT_EQ(probes, 1);
}

// Surrounding white space is trimmed and an invalid byte becomes U+FFFD. A non-zero exit gives
// nothing even with output, as do white space only, stderr only, a missing program and an empty
// argv.
TEST(CmdStdout, ExitStatusOutputAndTrimming) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> want;
  } cases[] = {
      {{"sh", "-c", "printf '  two words \\n\\n'"}, "two words"},
      {{"sh", "-c", "printf 'a\\377b'"}, "a\xEF\xBF\xBD" "b"},
      {{"sh", "-c", "echo output; exit 3"}, std::nullopt},
      {{"sh", "-c", "printf ' \\n\\t'"}, std::nullopt},
      {{"sh", "-c", "echo only-errors >&2"}, std::nullopt},
      {{"orvanite-no-such-program"}, std::nullopt},
      {{}, std::nullopt},
  };
  // The last argument names the case; an empty argv gets an empty label.
  for (const auto& c : cases) EXPECT_EQ(cmd_stdout(c.argv), c.want) << (c.argv.empty() ? "" : c.argv.back());
}

// Puts a `hostname` program of the test's own first on PATH.
class FakeHostname {
 public:
  // Writes a shell script named `hostname` into a fresh temporary directory, marks it executable,
  // and puts the directory first on PATH. PATH is process-wide, so every tool run before the
  // destructor restores it sees the script.
  explicit FakeHostname(const std::string& script) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvanite-bin-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::string path = dir_ + "/hostname";
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), 0755);
    // An unset PATH is stored as empty text and restored as an empty PATH.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  ~FakeHostname() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_, old_path_;
};

// Expected values show the fallbacks: hostname comes from scutil, then the `hostname` tool, then
// "Mac". The model name keeps its spaces as given, falls back to the model id when the profiler
// output is unusable, and both become "Unknown" when no tool answers.
TEST(HostIdentity, ToolsAndFallbacks) {
  struct Case {
    const char* profile;
    const char* hostname_script;
    HostIdentity want;
  } cases[] = {
      {"identity-full", "exit 1", {"Lab Mac", " MacBook Pro ", "MacBookPro16,1"}},
      // scutil fails; machine_name is no text, so model_name is used.
      {"identity-model-name", "printf 'studio-mac\\n'", {"studio-mac", "MacBook Air", "Mac14,2"}},
      // scutil prints but exits 2; the profiler's root is not an array.
      {"identity-broken", "exit 1", {"Mac", "Mac14,2", "Mac14,2"}},
      {"identity-broken", "printf '\\n'", {"Mac", "Mac14,2", "Mac14,2"}},
      {"no-smc", "exit 1", {"Mac", "Unknown", "Unknown"}},  // none of the tools answer
      {"", "exit 1", {"Studio MacBook Pro", "MacBook Pro", "Mac14,5"}},
  };
  // FakeHostname is built after SimEnv and destroyed before it, so PATH is restored while the
  // profile is still active.
  for (const auto& c : cases) {
    SimEnv env(c.profile);
    FakeHostname fake(c.hostname_script);
    auto id = read_host_identity();
    EXPECT_EQ(id.hostname, c.want.hostname) << c.profile << " / " << c.hostname_script;
    EXPECT_EQ(id.model, c.want.model) << c.profile << " / " << c.hostname_script;
    EXPECT_EQ(id.modelId, c.want.modelId) << c.profile << " / " << c.hostname_script;
  }
}

// Only the first entry of `_items` under the first root element is read. An empty machine_name is
// a result, distinct from none, and a first entry that is not a dictionary gives nothing even when
// a later one has the name.
TEST(HostIdentity, ModelNameParsing) {
  auto doc = [](const std::string& body) { return "<plist version=\"1.0\">" + body + "</plist>"; };
  struct Case {
    const char* name;
    std::string doc;
    std::optional<std::string> want;
  } cases[] = {
      {"empty text is accepted", doc("<array><dict><key>_items</key><array><dict><key>machine_name</key><string></string>"
                                     "</dict></array></dict></array>"),
       ""},
      {"first item only", doc("<array><dict><key>_items</key><array><string>x</string><dict><key>machine_name</key>"
                              "<string>MacBook</string></dict></array></dict></array>"),
       std::nullopt},
      {"no items", doc("<array><dict><key>_items</key><array/></dict></array>"), std::nullopt},
      {"empty root", doc("<array/>"), std::nullopt},
      {"not a property list", "MacBook Pro", std::nullopt},
      // A lone surrogate is one UTF-16 unit: one U+FFFD.
      {"lone surrogate", doc("<array><dict><key>_items</key><array><dict><key>machine_name</key>"
                             "<string>Mac&#xD800;Book</string></dict></array></dict></array>"),
       "Mac\uFFFDBook"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_model_name(c.doc), c.want) << c.name;
}
