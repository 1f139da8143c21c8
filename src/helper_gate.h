// The one road of the app's requests to the SMC helper daemon. Until an exit
// begins every request passes; once the gate is closed none does but the
// exit's own "restoreAllAuto", so that restore is the last request the daemon
// gets from this app and no poll cycle still under way can raise a fan again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "platform/macos/helper_client.h"
#include "platform/macos/helper_proto.h"
#include "result.h"

namespace orvanite {

// What carries one request to the daemon (helper_client::call, or a test's).
// Only the gate holds one, so no request can go around it.
using HelperSend = std::function<Result<platform::macos::Response>(const platform::macos::Request&,
                                                                    const platform::macos::helper_client::CallLimits&)>;

class HelperGate {
 public:
  // The refusal of a request made after the gate closed.
  static constexpr std::string_view CLOSED_TEXT = "Orvanite is quitting: no more fan requests";
  // How long closing waits for the requests under way to be answered.
  static constexpr std::chrono::milliseconds CLOSE_WAIT{1000};

  explicit HelperGate(HelperSend send) : send_(std::move(send)) {}

  // One request with the client's usual limits, unless the gate is closed:
  // then it is refused with CLOSED_TEXT and sent nowhere.
  Result<platform::macos::Response> call(const platform::macos::Request& request);

  // From now on every call is refused. Returns once the requests under way
  // have been answered, or after `wait`, when the ones still waiting are
  // abandoned (and have returned). Later calls return at once.
  void close(std::chrono::milliseconds wait = CLOSE_WAIT);

  // Whether close() has been called: the app's exit has begun.
  bool closed() const;

  // Closes the gate if it is open, then sends "restoreAllAuto" with the
  // client's usual limits.
  Result<platform::macos::Response> restore_all_auto();

 private:
  const HelperSend send_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool closed_ = false;
  int under_way_ = 0;
  std::stop_source abandon_;
};

}  // namespace orvanite
