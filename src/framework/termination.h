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
  // Call first thing in main, before any thread starts: the signals are
  // blocked in the calling thread, so every thread started after it is born
  // with them blocked and none is interrupted by one, and a handler is in
  // place, so none is lost or ignored, whatever the parent left. An error
  // text when the pipe or the handler cannot be set up. A second call does
  // nothing.
  static Status hold();

  // Holds them if that was not done yet, then starts the reading thread, which
  // alone takes them from now on; the calling thread gets them unblocked again,
  // so the programs it starts do not inherit the block.
  static Result<std::shared_ptr<TerminationSignals>> start(AppHandle& app, TerminationFn fn);
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // The signals get back what they did before hold(), and the reading thread
  // ends. Signals still blocked in some thread stay pending there.
  void stop_threads() override;

 private:
  TerminationSignals() = default;

  bool stopped_ = false;
  std::jthread reader_;
};

}  // namespace orvanite::framework
