// Cost of one pass of the host readers on the default simulated laptop, and
// resident memory over 10,000 passes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "devtools/host_pass.h"
#include "platform/macos/battery.h"
#include "platform/macos/fans.h"
#include "platform/macos/gpu_load.h"
#include "platform/macos/load.h"
#include "platform/macos/temps.h"

namespace {

// Reads this process's resident memory in kB from /proc. The six characters of "VmRSS:" are
// dropped, and stol skips the spaces before the number. Returns -1 when no such line is found.
long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

namespace mac = orvanite::platform::macos;

// One collector for the whole run, as the app keeps one.
mac::Collector& collector() {
  // A function-local static, built on first call and shared by every benchmark below, so each one
  // reads through the same collector and its state.
  static mac::Collector c;
  return c;
}

void BM_CollectHostPass(benchmark::State& state) {
  for (auto _ : state) {
    auto h = orvanite::devtools::collect_host_pass(collector());
    benchmark::DoNotOptimize(h);
  }
}
// MinTime(2.0) keeps iterating for at least two seconds before the figure is taken.
BENCHMARK(BM_CollectHostPass)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The readers one by one, to show where a pass spends its time.
template <auto Reader>
void BM_Reader(benchmark::State& state) {
  // Reader is a function passed as a template argument. Each result goes to DoNotOptimize so the
  // compiler cannot drop the read.
  for (auto _ : state) benchmark::DoNotOptimize(Reader());
}
BENCHMARK(BM_Reader<mac::read_mac_battery>)->Name("read_mac_battery")->Unit(benchmark::kMicrosecond);
// These wrappers turn each reader, whether reached through the collector or through a namespace
// function, into a plain function with no arguments that fits the template's parameter.
std::vector<orvanite::models::FanInfo> read_fans() { return mac::read_fans(); }
std::vector<orvanite::models::TempSensor> read_temperatures() { return mac::read_temperatures(); }
BENCHMARK(BM_Reader<read_fans>)->Name("read_fans")->Unit(benchmark::kMicrosecond);
double read_cpu_load() { return collector().load().read_cpu_load(); }
std::optional<double> read_gpu_load() { return collector().gpu().read_gpu_load(); }
orvanite::models::StorageInfo read_storage() { return collector().load().read_storage(); }
std::pair<double, double> read_network() { return collector().load().read_network(); }
BENCHMARK(BM_Reader<read_temperatures>)->Name("read_temperatures")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reader<read_cpu_load>)->Name("read_cpu_load")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reader<read_gpu_load>)->Name("read_gpu_load")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reader<mac::read_memory>)->Name("read_memory")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reader<read_storage>)->Name("read_storage")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reader<read_network>)->Name("read_network")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvanite-bench-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  ::setenv("ORVANITE_SIM_STATE_DIR", dir.c_str(), 1);
  ::unsetenv("ORVANITE_SIM_PROFILE");

  orvanite::devtools::collect_host_pass(collector());  // identity tools run once, outside the measurement
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  long start = 0;
  // The memory check runs 10,000 passes after the benchmarks. Its baseline is taken at pass 100,
  // so one-time growth from the first passes stays out of the reported growth.
  for (int i = 1; i <= 10000; ++i) {
    auto h = orvanite::devtools::collect_host_pass(collector());
    benchmark::DoNotOptimize(h);
    if (i == 100) start = rss_kb();
    if (i == 100 || i == 1000 || i == 5000 || i == 10000) std::printf("RSS after %5d passes: %ld kB\n", i, rss_kb());
  }
  std::printf("RSS growth from pass 100 to 10000: %ld kB\n", rss_kb() - start);
  // Removes the simulator's state directory made at the start.
  std::filesystem::remove_all(dir);
  return 0;
}
