/*
 * Checks the simulator against what the product code will see, with each test getting its own
 * state directory and profile through SimEnv. Commands started with run_child are served by the
 * simulated tools, which read the same environment variables as the in-process sim functions, so a
 * child and the test share one state. The tests cover tool output and exit status by profile,
 * copying of JSON output to a named file, events posted by one process and counted in another,
 * parsing of smc.keys text, the fan model, and how Linux memory counters map onto VM statistics.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/macos/child_process.h"
#include "platform/sim/events.h"
#include "platform/sim/host_stats.h"
#include "platform/sim/smc_keys.h"
#include "sim_env.h"

namespace sim = orvanite::platform::sim;
using orvanite::platform::macos::run_child;
using orvanite::testing::SimEnv;

// Each case names a profile (empty for the default), the command line to run, and the exit status
// and standard output it expects.
TEST(SimTools, PrintTheProfileOutputWithItsExitStatus) {
  struct Case {
    const char* profile;
    std::vector<std::string> argv;
    int status;
    std::string out;
  } cases[] = {
      {"", {"sysctl", "-n", "hw.model"}, 0, "Mac14,5\n"},
      {"", {"orvanite-sim-tool", "sysctl", "-n", "hw.model"}, 0, "Mac14,5\n"},
      {"gpu-fails", {"ioreg", "-r", "-c", "IOAccelerator", "-a", "-l", "-w0"}, 1, "not a property list"},
      {"identity-model-name", {"scutil", "--get", "ComputerName"}, 1, ""},  // only an exit file
      {"", {"sysctl", "-n", "hw.model", "extra"}, 1, ""},                   // no such file
      {"", {"sysctl", "-n  hw.model"}, 1, ""},
      {"", {"orvanite-sim-tool"}, 2, ""},
  };
  for (const auto& c : cases) {
    // A fresh SimEnv for each case, so the profile changes between cases and each state directory
    // is removed at the end of its iteration.
    SimEnv env(c.profile);
    auto r = run_child(c.argv);
    // This only requires the child to have run and been reaped; a nonzero exit status still gives
    // a value and is checked on the next line.
    ASSERT_TRUE(r) << c.argv[0];
    // The last argument is printed with a failure because it tells apart cases that share a first
    // argument.
    EXPECT_EQ(r->exit_status, c.status) << c.argv.back();
    EXPECT_EQ(r->stdout_bytes, c.out) << c.argv.back();
  }
}

TEST(SimTools, JsonOutputIsCopiedToTheNamedFile) {
  SimEnv env("tool-json");
  std::string target = env.state_dir() + "/out.json";
  // The output path lies inside the state directory, so the copied file goes away with it.
  auto r = run_child({"xcrun", "devicectl", "list", "devices", "--json-output", target});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_status, 0);
  std::ifstream in(target);
  std::stringstream ss;
  ss << in.rdbuf();
  // The tool-json profile's stored output must arrive byte for byte, trailing newline included.
  EXPECT_EQ(ss.str(), "{\"result\":{\"devices\":[]}}\n");

  // A second SimEnv overwrites both environment variables for the calls that follow it. The no-smc
  // profile has no stored devicectl output.
  SimEnv other("no-smc");
  auto missing = run_child({"xcrun", "devicectl", "list", "devices", "--json-output", other.state_dir() + "/x.json"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->exit_status, 1);
  // A failing tool must not create the named file at all, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(other.state_dir() + "/x.json"));
}

TEST(SimEvents, NotificationsCrossProcessesThroughTheStateDirectory) {
  SimEnv env;
  // A fresh state directory starts every event counter at zero.
  EXPECT_EQ(sim::event_count(sim::SimEvent::UsbDevice), 0u);
  auto r = run_child({"orvanite-sim-tool", "notify", "usb"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_status, 0);
  // The count went up in this process even though the notify came from a child, so counts live in
  // the state directory and not in memory.
  EXPECT_EQ(sim::event_count(sim::SimEvent::UsbDevice), 1u);
  // Posting one event kind leaves the others at zero.
  EXPECT_EQ(sim::event_count(sim::SimEvent::BatteryInterest), 0u);
  std::thread poster([] { sim::post_event(sim::SimEvent::BatteryInterest); });
  // Waits at most 30 s. The expected 1 is the count after the poster's single post, whichever of
  // the two threads runs first.
  EXPECT_EQ(sim::wait_event(sim::SimEvent::BatteryInterest, 0, std::chrono::seconds(30)), 1u);
  poster.join();
}

TEST(SimSmcKeys, ParsingAndErrors) {
  auto ok = sim::parse_smc_keys(
      "# comment\n\nFS!  [ui16] rw 00 01\nF0Ac [flt ] = 2000\nTC0P [sp78] = -1.5\nBig1 [ui8 ] 01 size=33\r\n");
  ASSERT_EQ(ok.error, "");
  ASSERT_EQ(ok.keys.size(), 4u);
  // Sorted by key code.
  EXPECT_EQ(sim::four_cc_text(ok.keys[0].key), "Big1");
  // An explicit size=33 wins over the single byte written on the line.
  EXPECT_EQ(ok.keys[0].size, 33u);
  const auto& f0 = ok.keys[1];
  EXPECT_EQ(sim::four_cc_text(f0.key), "F0Ac");
  EXPECT_EQ(sim::four_cc_text(f0.type), "flt ");
  EXPECT_EQ(std::vector<uint8_t>(f0.bytes, f0.bytes + f0.size), (std::vector<uint8_t>{0x00, 0x00, 0xFA, 0x44}));
  // A three-character key in the text is padded with a space to four characters.
  EXPECT_EQ(sim::four_cc_text(ok.keys[2].key), "FS! ");
  // Only keys marked "rw" are writable; "=" alone leaves a key read-only.
  EXPECT_TRUE(ok.keys[2].writable);
  EXPECT_FALSE(f0.writable);
  EXPECT_EQ(ok.keys[3].bytes[0], 0xFE);  // -1.5 in 8.8
  EXPECT_EQ(ok.keys[3].bytes[1], 0x80);

  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"FNum ui8 = 2", "smc.keys line 1: expected a four-character [TYPE]"},
      {"\nFNum [ui8 ] = x", "smc.keys line 2: expected a number after '='"},
      {"FNum [hex_] = 2", "smc.keys line 1: no numeric encoding for type hex_"},
      {"FNum [ui8 ] zz", "smc.keys line 1: unexpected 'zz'"},
      {"FNum [ui8 ] = 1\nFNum [ui8 ] = 2", "smc.keys: key 'FNum' given twice"},
  };
  // Line errors carry the line number and count the blank first line. A duplicate key is reported
  // without a line number.
  for (const auto& b : bad) EXPECT_EQ(sim::parse_smc_keys(b.text).error, b.error) << b.text;
}

TEST(SimFans, SpeedsFollowModeTargetAndLoad) {
  auto keys = sim::parse_smc_keys(
                  "FNum [ui8 ] = 2\nFtst [ui8 ] rw = 0\n"
                  "F0Ac [flt ] = 1000\nF0Mn [flt ] = 1000\nF0Mx [flt ] = 5000\nF0Tg [flt ] rw = 1000\nF0Md [ui8 ] rw = 0\n"
                  "F1Ac [fpe2] = 2000\nF1Mn [fpe2] = 2000\nF1Mx [fpe2] = 6000\nF1Tg [fpe2] rw = 4000\nF1Md [ui8 ] rw = 1\n")
                  .keys;
  // Dereferences every optional without a check, so each key it names must be in the list and
  // decodable.
  auto value = [&](const char* key) { return *sim::decode_value(*sim::find_key(keys, *sim::four_cc(key))); };

  // Manual fan 1 moves toward its target; automatic fan 0 targets by load.
  sim::advance_fans(keys, 1.5, 0.5);
  // 0.4 / 0.8 is 0.5, and half of the 4000 span above 1000 gives 3000.
  EXPECT_EQ(value("F0Tg"), 3000.0);  // (0.5 - 0.1) / 0.8 of the way from 1000 to 5000
  // After 1.5 s the actual speed has only moved part of the way toward the new target.
  EXPECT_GT(value("F0Ac"), 1000.0);
  EXPECT_LT(value("F0Ac"), 3000.0);
  // A manual fan's target is its own key and is left as written.
  EXPECT_EQ(value("F1Tg"), 4000.0);
  EXPECT_GT(value("F1Ac"), 2000.0);
  EXPECT_LT(value("F1Ac"), 4000.0);

  // Long enough, both arrive; an idle machine keeps an automatic fan at its minimum.
  sim::advance_fans(keys, 60, 0.05);
  // A load of 0.05 is below the 0.1 point where the scale starts, so the automatic target clamps
  // to F0Mn.
  EXPECT_EQ(value("F0Tg"), 1000.0);
  EXPECT_NEAR(value("F0Ac"), 1000.0, 1.0);
  EXPECT_NEAR(value("F1Ac"), 4000.0, 1.0);

  // The force key puts every fan on its target key.
  sim::find_key(keys, *sim::four_cc("Ftst"))->bytes[0] = 1;
  // Only the first byte of the float is changed, so the target becomes whatever that pattern
  // decodes to.
  sim::find_key(keys, *sim::four_cc("F0Tg"))->bytes[0] = 0;  // any value; it is kept
  double forced_target = value("F0Tg");
  // Without the force key, a load of 1.0 would move automatic fan 0's target to its maximum. Here
  // the target stays put and the speed converges on it.
  sim::advance_fans(keys, 60, 1.0);
  EXPECT_EQ(value("F0Tg"), forced_target);
  EXPECT_NEAR(value("F0Ac"), forced_target, 1.0);
}

TEST(SimMemory, LinuxCountersMapOntoVmStatistics) {
  auto m = sim::parse_meminfo(
      "MemTotal:       16384000 kB\nMemFree:         4096000 kB\nMemAvailable:    8000000 kB\n"
      "Cached:          3000000 kB\nAnonPages:       5000000 kB\nShmem:            200000 kB\n"
      "KernelStack:       20000 kB\nPageTables:        60000 kB\nSUnreclaim:       320000 kB\nZswap: 4000 kB\n");
  ASSERT_TRUE(m);
  // With 4096-byte pages, every kB count divides by 4 to give pages.
  auto vm = sim::vm_statistics_from(*m, 4096);
  // 4096000 kB of MemFree / 4 = 1024000 pages.
  EXPECT_EQ(vm.free_count, 1024000u);
  // (5000000 + 200000) / 4 = 1300000.
  EXPECT_EQ(vm.internal_page_count, 1300000u);  // anonymous + shared
  // (320000 + 20000 + 60000) / 4 = 100000.
  EXPECT_EQ(vm.wire_count, 100000u);            // unreclaimable slab + stacks + page tables
  // Zswap 4000 kB / 4 = 1000 pages.
  EXPECT_EQ(vm.compressor_page_count, 1000u);
  EXPECT_EQ(vm.purgeable_count, 0u);
  // (Cached 3000000 − Shmem 200000) / 4 = 700000, so shared pages are counted as internal, not as
  // file-backed.
  EXPECT_EQ(vm.external_page_count, 700000u);
  // Text with no recognisable counters gives no value at all, rather than zero counts.
  EXPECT_FALSE(sim::parse_meminfo("garbage"));
}
