/*
 * Builds the engine's switch line from the user's whitespace-separated switches, adding the
 * framework's own only where the user has not already given them.
 */
#include "framework/engine_setup.h"

#include <sstream>
#include <vector>

namespace orvanite::framework {

namespace {

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A switch counts whether given bare or with a value: "--no-sandbox" matches "--no-sandbox=1" but
// not "--no-sandboxed".
bool has_switch(const std::vector<std::string>& switches, std::string_view name) {
  for (const auto& s : switches)
    if (s == name || (s.size() > name.size() && s.starts_with(name) && s[name.size()] == '=')) return true;
  return false;
}

}  // namespace

EngineSetup engine_setup(std::string_view user_switches) {
  std::vector<std::string> all = words(user_switches);
  EngineSetup setup;
  // Software rendering follows only from the user's own --disable-gpu; nothing here adds that
  // switch.
  setup.software = has_switch(all, "--disable-gpu");
  if (!has_switch(all, "--process-per-site")) all.push_back("--process-per-site");
  // The zygote exists to hand sandboxed renderers a ready-made process; the
  // engine refuses to go without it while sandboxed.
  if (has_switch(all, "--no-sandbox") && !has_switch(all, "--no-zygote")) all.push_back("--no-zygote");
  for (const auto& s : all) {
    if (!setup.switches.empty()) setup.switches += ' ';
    setup.switches += s;
  }
  return setup;
}

}  // namespace orvanite::framework
