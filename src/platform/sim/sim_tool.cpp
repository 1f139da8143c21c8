// The Mac's command-line tools on the simulated Mac: one program installed
// under each tool's name. A run prints the profile file
// "tools/<tool> <args joined by spaces>.out" and exits with the number in
// "tools/<same>.exit" (0 without one); with neither file it fails as an
// unknown command does. "--json-output <file>" drops the path from the name
// and copies "tools/<name>.json" to <file>.
//
// Called as orvanite-sim-tool: "orvanite-sim-tool <tool> args..." runs a
// tool, "orvanite-sim-tool notify usb|usb-gone|battery" posts a notification.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/events.h"
#include "platform/sim/profile.h"

namespace sim = orvanite::platform::sim;

namespace {

std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

int run_tool(const std::string& tool, const std::vector<std::string>& args) {
  std::string name = tool;
  std::string json_target;
  for (size_t i = 0; i < args.size(); ++i) {
    name += " " + args[i];
    if (args[i] == "--json-output" && i + 1 < args.size()) json_target = args[++i];
  }
  auto out = sim::profile_file("tools/" + name + ".out");
  auto exit_text = sim::profile_file("tools/" + name + ".exit");
  auto json = json_target.empty() ? std::nullopt : sim::profile_file("tools/" + name + ".json");
  if (!out && !exit_text && !json) {
    std::fprintf(stderr, "%s: unsupported on this simulated Mac: %s\n", tool.c_str(), name.c_str());
    return 1;
  }
  if (json) {
    std::ofstream f(json_target, std::ios::binary | std::ios::trunc);
    f << *json;
    if (!f) {
      std::fprintf(stderr, "%s: cannot write %s\n", tool.c_str(), json_target.c_str());
      return 1;
    }
  }
  if (out) std::fwrite(out->data(), 1, out->size(), stdout);
  return exit_text ? std::atoi(exit_text->c_str()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = base_name(argc > 0 ? argv[0] : "");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (self != "orvanite-sim-tool") return run_tool(self, args);
  if (args.size() == 2 && args[0] == "notify" &&
      (args[1] == "usb" || args[1] == "usb-gone" || args[1] == "battery")) {
    sim::post_event(args[1] == "usb"        ? sim::SimEvent::UsbDevice
                    : args[1] == "usb-gone" ? sim::SimEvent::UsbDeviceGone
                                            : sim::SimEvent::BatteryInterest);
    return 0;
  }
  if (args.empty() || args[0] == "notify") {
    std::fprintf(stderr, "usage: orvanite-sim-tool <tool> [args...] | notify usb|usb-gone|battery\n");
    return 2;
  }
  return run_tool(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
}
