/*
 * Counts requests under way under one mutex: close sets the flag that makes call refuse, waits on
 * the condition variable for the count to reach zero, then stops the token that every call's
 * limits carry.
 */
#include "helper_gate.h"

namespace orvanite {

namespace macos = platform::macos;

Result<macos::Response> HelperGate::call(const macos::Request& request) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return err(std::string(CLOSED_TEXT));
    ++under_way_;
  }
  macos::helper_client::CallLimits limits;
  limits.abandon = abandon_.get_token();
  auto answer = send_(request, limits);
  {
    std::lock_guard lock(mutex_);
    --under_way_;
  }
  idle_.notify_all();
  return answer;
}

void HelperGate::close(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  if (idle_.wait_for(lock, wait, [this] { return under_way_ == 0; })) return;
  // A daemon that does not answer must not hold the exit.
  abandon_.request_stop();
  idle_.wait(lock, [this] { return under_way_ == 0; });
}

bool HelperGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

Result<macos::Response> HelperGate::restore_all_auto() {
  close();
  // Sent through send_ directly, because call would refuse it now that the gate is closed.
  return send_(macos::Request::RestoreAllAuto{}, macos::helper_client::CallLimits{});
}

}  // namespace orvanite
