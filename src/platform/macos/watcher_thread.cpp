#include "platform/macos/watcher_thread.h"

#include <pthread.h>

#include <cstdio>
#include <stop_token>
#include <system_error>

#include <fmt/format.h>

#include "platform/notify.h"

namespace orvanite::platform::macos {

std::jthread start_watcher_thread(const std::string& name, const std::string& what, std::function<Status()> body) {
  try {
    return std::jthread([name, what, body = std::move(body)](std::stop_token stop) {
      // Linux keeps 15 bytes of a thread's name.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      // A stop is handed to the run loop as a block it performs, so a stop
      // that comes before the loop runs is not lost. The callback ends with
      // this scope, before the thread and its run loop go.
      os::CFRunLoopRef loop = os::cf_run_loop_get_current();
      std::stop_callback on_stop(stop, [loop] {
        os::cf_run_loop_perform_block(loop, os::CF_RUN_LOOP_DEFAULT_MODE, [loop] { os::cf_run_loop_stop(loop); });
        os::cf_run_loop_wake_up(loop);
      });
      Status result = body();
      if (!result) std::fputs(fmt::format("orvanite: {} watcher failed: {}\n", what, result.error()).c_str(), stderr);
    });
  } catch (const std::system_error&) {
    return {};
  }
}

}  // namespace orvanite::platform::macos
