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

// While it lives (until its threads are stopped), each of these signals
// queues fn on the main thread instead of ending the process. The handler
// itself only writes the signal's number to a pipe; the thread
// "orvanite-signals" reads it and queues the call. Meant for the managed
// state of the application it calls into. One at a time per process.
class TerminationSignals : public ThreadOwner {
 public:
  static Result<std::shared_ptr<TerminationSignals>> start(AppHandle& app, TerminationFn fn);
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // The signals get back what they did before, and the reading thread ends.
  void stop_threads() override;

 private:
  TerminationSignals() = default;

  int read_end_ = -1;
  int write_end_ = -1;
  std::size_t installed_ = 0;  // handlers in place, in the order of the signals
  std::jthread reader_;
};

}  // namespace orvanite::framework
