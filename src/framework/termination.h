// The signals that ask a program to end (SIGTERM from a logout or `kill`,
// SIGINT from Ctrl-C, SIGHUP from a closed terminal) as calls on the main
// thread, where the program can end the way it always does.
#pragma once

#include <functional>

#include "framework/app_handle.h"
#include "result.h"

namespace orvanite::framework {

using TerminationFn = std::function<void(AppHandle&, int signal)>;

// From now on each of these signals queues fn on the main thread instead of
// ending the process. The handler itself only writes the signal's number to
// a pipe; the thread "orvanite-signals" reads it and queues the call. Call
// once, with an application that lives to the end of the process.
Status on_termination_signals(AppHandle& app, TerminationFn fn);

}  // namespace orvanite::framework
