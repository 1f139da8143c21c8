#include <gtest/gtest.h>
#include <cmath>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/macos/fans.h"
#include "platform/macos/smc.h"
#include "platform/macos/temps.h"
#include "platform/sim/iokit.h"
#include "platform/sim/smc_keys.h"
#include "platform/smc_codec.h"
#include "sim_env.h"

namespace orvanite::models {
void PrintTo(const TempSensor& t, std::ostream* os) {
  *os << "{" << t.key << ", " << t.name << ", " << t.group << ", " << t.celsius << "}";
}
void PrintTo(const FanInfo& f, std::ostream* os) {
  *os << "{" << f.id << ", " << f.name << ", " << f.currentRpm << ", " << f.minRpm << ", " << f.maxRpm << ", "
      << (f.targetRpm ? std::to_string(*f.targetRpm) : "none") << ", " << (f.mode == FanMode::Manual ? "manual" : "auto")
      << "}";
}
}  // namespace orvanite::models

using namespace orvanite::platform::macos;
using orvanite::platform::four_cc;
using orvanite::models::FanInfo;
using orvanite::models::FanMode;
using orvanite::models::TempSensor;
using orvanite::testing::SimEnv;
namespace os = orvanite::platform::os;
namespace sim = orvanite::platform::sim;

TEST(Fans, RoundingOfDecodedSpeeds) {
  struct Case {
    double in;
    uint32_t want;
  } cases[] = {{1234.5, 1235}, {1234.49, 1234}, {0.5, 1}, {-0.4, 0}, {-12, 0},
               {std::nan(""), 0}, {4294967295.4, UINT32_MAX}, {1e10, UINT32_MAX}};
  for (const auto& c : cases) EXPECT_EQ(rpm_to_u32(c.in), c.want) << c.in;
}

TEST(Fans, NamesByCount) {
  struct Case {
    const char* profile;
    std::vector<std::string> names;
  } cases[] = {
      {"", {"Left", "Right"}},
      {"intel-fpe2", {"Left", "Right"}},
      {"fans-one", {"Fan 0"}},
      {"fans-many", {"Fan 0", "Fan 1", "Fan 2", "Fan 3", "Fan 4", "Fan 5", "Fan 6", "Fan 7", "Fan 8", "Fan 9", "Fan 10"}},
      {"no-smc", {}},
      {"temps", {}},  // an SMC without "FNum"
  };
  for (const auto& c : cases) {
    SimEnv env(c.profile);
    std::vector<std::string> names;
    uint32_t expected_id = 0;
    for (const auto& f : read_fans()) {
      names.push_back(f.name);
      EXPECT_EQ(f.id, expected_id++);
    }
    EXPECT_EQ(names, c.names) << c.profile;
  }
}

TEST(Fans, UnreadableKeysAndOddValues) {
  SimEnv env("fans-many");
  auto fans = read_fans();
  ASSERT_EQ(fans.size(), 11u);
  // Negative actual speed, fractional limits, a target, mode 0.
  EXPECT_EQ(fans[0], (FanInfo{0, "Fan 0", 0, 1000, 5001, 2000, FanMode::Auto}));
  // NaN speed, no minimum, a maximum beyond u32, no target or mode key.
  EXPECT_EQ(fans[1], (FanInfo{1, "Fan 1", 0, 0, UINT32_MAX, std::nullopt, FanMode::Auto}));
  EXPECT_EQ(fans[2], (FanInfo{2, "Fan 2", 2000, 0, 0, std::nullopt, FanMode::Auto}));  // ui16 speed
  // Fan 10's keys have five characters and cannot be read.
  EXPECT_EQ(fans[10], (FanInfo{10, "Fan 10", 0, 0, 0, std::nullopt, FanMode::Auto}));
}

TEST(Fans, Fpe2HalfRpmAndModeTwo) {
  SimEnv env("fans-one");
  EXPECT_EQ(read_fans(), (std::vector<FanInfo>{{0, "Fan 0", 1235, 1000, 6000, std::nullopt, FanMode::Manual}}));
}

// Writes a key the way the daemon does: key information, then a write of the
// reported size.
static bool write_key(const char* key, double value) {
  auto conn = SmcConnection::open();
  if (!conn) return false;
  auto info = conn->key_info(key);
  if (!info) return false;
  auto bytes = sim::encode_value(smc_type_text(info->data_type), value);
  if (!bytes || bytes->size() != info->data_size) return false;
  SmcParamBlock in{}, out{};
  in.key = *four_cc(key);
  in.command = SMC_CMD_WRITE;
  in.key_info.data_size = info->data_size;
  std::copy(bytes->begin(), bytes->end(), in.bytes);
  return conn->call(in, out) == os::KERN_SUCCESS;
}

TEST(Fans, AWriteByAnotherRootProcessIsWhatTheNextReadSees) {
  for (const char* profile : {"", "intel-fpe2"}) {
    SimEnv env(profile);
    auto before = read_fans();
    ASSERT_EQ(before.size(), 2u) << profile;
    ASSERT_EQ(before[1].mode, FanMode::Auto);
    ASSERT_EQ(::geteuid(), 0u);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(write_key("F1Md", 1) && write_key("F1Tg", 3456.25) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << profile;

    auto after = read_fans();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].mode, FanMode::Manual) << profile;
    EXPECT_EQ(after[1].targetRpm, 3456u) << profile;
    EXPECT_EQ(after[0].mode, FanMode::Auto) << profile;
    EXPECT_EQ(after[1].maxRpm, before[1].maxRpm);
  }
}

TEST(Temps, GroupRank) {
  std::pair<const char*, int> cases[] = {{"CPU", 0},     {"GPU", 1},       {"Memory", 2},  {"Power", 3},
                                         {"Battery", 4}, {"SSD", 5},       {"Palm Rest", 6}, {"Ambient", 7},
                                         {"Airport", 8}, {"cpu", 9},       {"", 9},        {"Fans", 9}};
  for (auto [group, rank] : cases) EXPECT_EQ(group_rank(group), rank) << group;
}

TEST(Temps, AcceptanceNamingAndOrder) {
  SimEnv env("temps");
  std::vector<TempSensor> want = {
      {"Tc0a", "CPU Die", "CPU", 60.1},
      {"TC0D", "CPU Die", "CPU", 61.5},
      {"TC0E", "CPU Die 2", "CPU", 62.0},
      {"Tp0b", "E-Core 1", "CPU", 41.3},  // 41.25 rounds half away from zero
      {"Tp0T", "E-Core Avg", "CPU", 42.0},
      {"Tp01", "P-Core 1", "CPU", 109.9},
      {"Tp05", "P-Core 2", "CPU", 0.0},
      {"Tg05", "GPU Cluster 1", "GPU", 40.0},
      {"Tf1A", "GPU Cluster 10", "GPU", 49.0},
      {"Tf24", "GPU Cluster 11", "GPU", 50.0},
      {"Tg0D", "GPU Cluster 2", "GPU", 41.0},
      {"Tg0L", "GPU Cluster 3", "GPU", 42.0},
      {"Tg0T", "GPU Cluster 4", "GPU", 43.0},
      {"Tg0f", "GPU Cluster 5", "GPU", 44.0},
      {"Tg0j", "GPU Cluster 6", "GPU", 45.0},
      {"Tf14", "GPU Cluster 7", "GPU", 46.0},
      {"Tf18", "GPU Cluster 8", "GPU", 47.0},
      {"Tf19", "GPU Cluster 9", "GPU", 48.0},
      {"TG0P", "GPU Proximity", "GPU", 55.0},
      {"GPU_AVG", "GPU Cluster Avg", "GPU", 45.0},
      {"Tm0P", "Memory 1", "Memory", 44.0},
      {"Tw0P", "Power Supply", "Power", 33.0},
      {"TB0T", "Battery", "Battery", 31.0},
      {"TH0x", "SSD", "SSD", 35.0},
      {"Ts0P", "Palm Rest", "Palm Rest", 30.0},
      {"TaLP", "Ambient", "Ambient", 27.0},
      {"TW0P", "Airport", "Airport", 36.0},
  };
  EXPECT_EQ(read_temperatures(), want);
}

TEST(Temps, GpuAverageNeedsTwoClustersAndUsesRoundedValues) {
  {
    SimEnv env("temps-gpu-pair");
    EXPECT_EQ(read_temperatures(), (std::vector<TempSensor>{
                                       {"Tg0j", "GPU Cluster 1", "GPU", 41.1},
                                       {"Tf18", "GPU Cluster 2", "GPU", 40.0},
                                       {"GPU_AVG", "GPU Cluster Avg", "GPU", 40.6},
                                   }));
  }
  {
    SimEnv env("temps-gpu-one");
    EXPECT_EQ(read_temperatures(), (std::vector<TempSensor>{
                                       {"Tg1g", "GPU Cluster 1", "GPU", 52.5},
                                       {"Tm1P", "Memory 2", "Memory", 41.0},
                                   }));
  }
  {
    SimEnv env("no-smc");
    EXPECT_TRUE(read_temperatures().empty());
  }
}

TEST(Temps, SortKeepsTableOrderForEqualEntries) {
  std::vector<TempSensor> s = {
      {"X2", "Same", "Zeta", 1}, {"GPU_AVG", "A", "GPU", 2}, {"X1", "Same", "Zeta", 3},
      {"Y", "Other", "Alpha", 4}, {"Z", "B", "GPU", 5},
  };
  sort_temperatures(s);
  std::vector<std::string> keys;
  for (const auto& t : s) keys.push_back(t.key);
  // Unknown groups rank last and sort by group text; equal entries keep order.
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "GPU_AVG", "Y", "X2", "X1"}));
}

// A session reads what the single-key decoders read, for keys that exist,
// keys the SMC lacks and keys it refuses, whether it asks the SMC about the
// key or answers from what it learnt earlier.
TEST(SmcSession, ReadsWhatTheSingleKeyDecodersRead) {
  SimEnv env("smc-edge");
  const char* keys[] = {"FNum", "FPe2", "FPE2", "Flt4", "Flt2", "Ui16", "Unk2", "Unk4", "Unk1",
                        "Sp78", "SpNg", "Big1", "Sz00", "Sz33", "Nope", "F10Ac", "Tp0"};
  for (int pass = 0; pass < 2; ++pass) {
    SmcSession smc;
    for (const char* key : keys) {
      EXPECT_EQ(smc.read_rpm(key), read_key_rpm(key)) << key << " pass " << pass;
      EXPECT_EQ(smc.read_sp78(key), read_key_sp78(key)) << key << " pass " << pass;
      EXPECT_EQ(smc.read_ui8(key), read_key_ui8(key)) << key << " pass " << pass;
    }
  }
}

// A poll's fans and temperatures take one connection. The first poll asks
// the size and type of each key it tries once (a key of five characters is
// never asked) and reads the keys that exist; later polls only read those.
TEST(SmcSession, OneConnectionAPollAndKeyInformationOnce) {
  for (const char* profile : {"", "temps", "fans-many"}) {
    SimEnv env(profile);
    std::vector<std::string> tried = {"FNum"};
    for (size_t i = 0; i < read_fans().size(); ++i)
      for (const char* suffix : {"Ac", "Mn", "Mx", "Tg", "Md"}) tried.push_back("F" + std::to_string(i) + suffix);
    for (auto key : GPU_CLUSTER_KEYS) tried.emplace_back(key);
    for (const auto& row : TEMPERATURE_KEYS) tried.emplace_back(row.key);
    size_t asked = 0, present = 0;
    for (const auto& key : tried) {
      asked += key.size() == 4;
      auto conn = SmcConnection::open();
      auto info = conn ? conn->key_info(key) : std::nullopt;
      present += info && info->data_size >= 1 && info->data_size <= 32;
    }

    // Learnt by the read_fans() above already: start from a swapped Mac.
    {
      SimEnv other("smc-edge");
      (void)read_fans();
    }
    SimEnv again(profile);
    std::vector<uint64_t> calls, opens;
    std::vector<std::vector<FanInfo>> fans;
    std::vector<std::vector<TempSensor>> temps;
    for (int poll = 0; poll < 3; ++poll) {
      uint64_t c = sim::total_struct_method_calls(), o = sim::total_connection_opens();
      {
        SmcSession smc;
        fans.push_back(read_fans(smc));
        temps.push_back(read_temperatures(smc));
      }
      calls.push_back(sim::total_struct_method_calls() - c);
      opens.push_back(sim::total_connection_opens() - o);
    }
    EXPECT_EQ(opens, (std::vector<uint64_t>{1, 1, 1})) << profile;
    EXPECT_EQ(calls[0], asked + present) << profile;
    EXPECT_EQ(calls[1], present) << profile;
    EXPECT_EQ(calls[2], present) << profile;
    EXPECT_EQ(fans[1], read_fans()) << profile;
    EXPECT_EQ(temps[1], read_temperatures()) << profile;
  }
}

// What was learnt belongs to one SMC: another key table (the simulated Mac
// swapped) is asked afresh, so a key one table lacked reads from the next.
TEST(SmcSession, AnotherSmcIsAskedAfresh) {
  {
    SimEnv env("temps");
    EXPECT_TRUE(read_fans().empty());  // no "FNum"
  }
  SimEnv env;
  EXPECT_EQ(read_fans().size(), 2u);
}

// Only an answer that a key does not exist is remembered: a key-information
// call that failed otherwise is made again by the next session.
TEST(SmcSession, AFailedCallIsNotTakenForAMissingKey) {
  SimEnv env;
  const std::string blocked = env.state_dir() + "/not-a-directory";
  { std::ofstream(blocked) << "x"; }
  ::setenv("ORVANITE_SIM_STATE_DIR", (blocked + "/state").c_str(), 1);
  EXPECT_TRUE(read_fans().empty());  // the SMC answers no call
  ::setenv("ORVANITE_SIM_STATE_DIR", env.state_dir().c_str(), 1);
  EXPECT_EQ(read_fans().size(), 2u);
}
