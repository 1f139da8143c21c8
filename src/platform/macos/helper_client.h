// The app's side of the helper socket: one blocking request/answer exchange
// per call, on a connection of its own.
#pragma once

#include <string_view>

#include "platform/macos/helper_proto.h"
#include "result.h"

namespace orvanite::platform::macos::helper_client {

// Sends one request to the daemon at HELPER_SOCKET_PATH. The answer when its
// `ok` is true; otherwise an error text (the daemon's own, or one of ours).
Result<Response> call(const Request& request);

// The same exchange with a daemon listening at `socket_path`.
Result<Response> call_at(std::string_view socket_path, const Request& request);

}  // namespace orvanite::platform::macos::helper_client
