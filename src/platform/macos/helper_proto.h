// The helper socket's records and their wire form, shared by the app and the
// root daemon: one compact JSON object and "\n" each way, one request per
// connection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "result.h"

namespace orvanite::platform::macos {

inline constexpr std::string_view HELPER_SOCKET_PATH = "/var/run/com.quillanmoor.orvanite.smc.sock";

inline constexpr std::string_view HELPER_NOT_INSTALLED_MESSAGE =
    "SMC helper not installed or not running. Fan writes need a root LaunchDaemon (privilege), "
    "not a chip block. Dev: sudo scripts/run-smc-helper  |  Production: releases install the "
    "helper as a signed daemon through SMAppService (see README.md).";

// What the app asks of a fan; distinct from what the SMC reports.
enum class HelperFanMode { Auto, Manual };
inline constexpr std::array<std::string_view, 2> HELPER_FAN_MODE_NAMES{"auto", "manual"};

struct Request {
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
  };
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct SetMode {
    uint32_t id = 0;
    HelperFanMode mode = HelperFanMode::Auto;
    bool operator==(const SetMode&) const = default;
  };
  struct SetTarget {
    uint32_t id = 0;
    uint32_t rpm = 0;
    bool operator==(const SetTarget&) const = default;
  };
  struct RestoreAllAuto {
    bool operator==(const RestoreAllAuto&) const = default;
  };
  // Alternatives in the order of CMD_NAMES.
  using Variant = std::variant<Ping, Heartbeat, Status, SetMode, SetTarget, RestoreAllAuto>;

  static constexpr std::array<std::string_view, 6> CMD_NAMES{
      "ping", "heartbeat", "status", "setMode", "setTarget", "restoreAllAuto"};

  Variant value;

  Request() = default;
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  Request(V&& v) : value(std::forward<V>(v)) {}

  std::string_view cmd() const { return CMD_NAMES[value.index()]; }
  bool operator==(const Request&) const = default;
};

struct Response {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<bool> root;
  std::optional<bool> pong;
  bool operator==(const Response&) const = default;
};

// Compact wire form without the line feed: "cmd" first, then the variant's
// members; a response leaves absent members out.
void write_request(std::string& out, const Request& request);
void write_response(std::string& out, const Response& response);
std::string request_text(const Request& request);
std::string response_text(const Response& response);

// Readers of one trimmed line (helper_text_reader does the reading): exactly
// one JSON value, repeated known members rejected, and the reader's position
// appended to every message except those about the members of "setMode" and
// "setTarget".
Result<Request> read_request(std::string_view text);
Result<Response> read_response(std::string_view text);

}  // namespace orvanite::platform::macos
