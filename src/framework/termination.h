// The signals that ask a program to end (SIGTERM from a logout or `kill`,
// SIGINT from Ctrl-C, SIGHUP from a closed terminal) as calls on the main
// thread, where the program can end the way it always does.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "framework/app_handle.h"
#include "result.h"

namespace orvanite::framework {

using TerminationFn = std::function<void(AppHandle&, int signal)>;

// From hold() on, each of these signals is kept for the program instead of
// ending the process; start() turns them into calls of fn on the main thread,
// the ones that came before it included. The handler itself only writes the
// signal's number to a pipe; the thread "orvanite-signals" reads it and
// queues the call. Meant for the managed state of the application it calls
// into. One at a time per process.
class TerminationSignals : public ThreadOwner {
 public:
  // Call first thing in main, before any thread starts. It notes the signal
  // state the program started with (for a restart in place), puts the
  // handler in place, so none is lost or ignored whatever the parent left,
  // and blocks the signals in the calling thread, so every thread started
  // after it is born with them blocked and none is interrupted by one. An
  // error text when the pipe or the handler cannot be set up. A second call
  // does nothing.
  static Status hold();

  // Holds them if that was not done yet, then starts the reading thread and
  // unblocks the signals in it and in the calling thread. The kernel hands
  // each signal to one of those two threads (the others keep them blocked);
  // either way the handler only writes it to the pipe, and the reading thread
  // queues the call. The signals held since hold() arrive at once.
  static Result<std::shared_ptr<TerminationSignals>> start(AppHandle& app, TerminationFn fn);
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // The reading thread ends, and from then on these signals do nothing at
  // all: the handler stays, with nowhere to write, so a signal that comes
  // while the program tears itself down cannot end it half-way.
  void stop_threads() override;

 private:
  TerminationSignals() = default;

  bool stopped_ = false;
  std::jthread reader_;
};

}  // namespace orvanite::framework
