// orvanite-smc-helper: the root daemon that alone writes the SMC. It takes no
// arguments; launchd starts it.
#include <csignal>
#include <cstdio>

#include "platform/macos/helper_server.h"

int main() {
  // A client that hangs up before its answer must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  auto result = orvanite::platform::macos::run_smc_helper();
  if (!result) {
    std::fprintf(stderr, "orvanite-smc-helper: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
