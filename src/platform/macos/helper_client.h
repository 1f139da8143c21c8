// The app's side of the helper socket: one request/answer exchange per call,
// on a connection of its own, bounded in time from the connect to the answer.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

#include "platform/macos/helper_proto.h"
#include "result.h"

namespace orvanite::platform::macos::helper_client {

// What a call may wait for. The connect never waits: a daemon that is not
// listening, or whose queue of connections waiting to be accepted is full,
// refuses at once.
struct CallLimits {
  std::chrono::milliseconds write{5000};  // the request written
  std::chrono::milliseconds read{5000};   // then the whole answer line read
  // A stop ends the call at once, wherever it waits, with ABANDONED_TEXT. A
  // request already written may still be carried out by the daemon.
  std::stop_token abandon;
};

inline constexpr std::string_view ABANDONED_TEXT = "SMC helper call abandoned";

// Sends one request to the daemon at HELPER_SOCKET_PATH. The answer when its
// `ok` is true; otherwise an error text (the daemon's own, or one of ours).
Result<Response> call(const Request& request, const CallLimits& limits = {});

// The same exchange with a daemon listening at `socket_path`.
Result<Response> call_at(std::string_view socket_path, const Request& request, const CallLimits& limits = {});

}  // namespace orvanite::platform::macos::helper_client
