// The watcher threads' common frame: a named thread whose body registers for
// notifications and runs the thread's run loop, and which stops when asked.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "result.h"

namespace orvanite::platform::macos {

// Starts `body` on a thread named `name` (cut to what the system keeps). An
// error text the body returns is written to standard error as
// "orvanite: <what> watcher failed: <text>". Asking the thread to stop (the
// jthread's destructor does) stops its run loop, whether it runs already or
// not yet, so the thread can be joined. A thread that cannot be started is
// left out silently: the result then holds none.
std::jthread start_watcher_thread(const std::string& name, const std::string& what, std::function<Status()> body);

// The running watcher threads; destroying them stops and joins every one.
struct Watchers {
  std::vector<std::jthread> threads;
};

}  // namespace orvanite::platform::macos
