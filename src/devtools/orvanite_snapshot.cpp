// Development tool: prints one SystemSnapshot of this (simulated) Mac (host
// readings, Apple devices and the poll time) as compact JSON. With a number N,
// takes N snapshots one second apart, so that the rates and loads, which need
// two samples, show real values.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "json_codec.h"
#include "models_json.h"
#include "platform/macos/macos.h"

int main(int argc, char** argv) {
  int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  orvanite::platform::macos::Collector collector;
  for (int i = 0; i < count; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string json = orvanite::json::to_compact(collector.collect_snapshot());
    std::printf("%s\n", json.c_str());
  }
  return 0;
}
