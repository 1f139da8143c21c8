// How the web engine is started: the engine switches the framework adds to
// the user's own, and whether the engine renders in software.
#pragma once

#include <string>
#include <string_view>

namespace orvanite::framework {

struct EngineSetup {
  // The user's switches, then this framework's, separated by spaces.
  std::string switches;
  // The engine's GPU is switched off: it composites in software, and the
  // toolkit then needs no GL stack of its own either.
  bool software = false;
};

// From the user's engine switches (QTWEBENGINE_CHROMIUM_FLAGS):
// - every page of one site shares one renderer process (the app's pages are
//   one site);
// - without a sandbox, no zygote processes are kept to start renderers from.
EngineSetup engine_setup(std::string_view user_switches);

}  // namespace orvanite::framework
