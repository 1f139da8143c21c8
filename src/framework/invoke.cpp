/*
 * Turns page calls into command runs. Dispatch looks the name up and, for guarded commands, checks
 * the window's grants. It then runs the function at once or hands it to spawn. The argument
 * readers build rejection texts in one fixed wording. CommandValue keeps either a Json value or
 * ready text and converts on request.
 */
#include "framework/invoke.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace orvanite::framework {

namespace {

// Whole floats keep a ".0" so they read as floating point: 4.0 gives "4.0". Values like 4.5,
// non-finite values and magnitudes from 1e16 on use the default formatting.
std::string float_text(double x) {
  if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 1e16) return fmt::format("{:.1f}", x);
  return fmt::format("{}", x);
}

}  // namespace

std::string unexpected_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    // The string is dumped again as JSON so it appears quoted and escaped: a gives "a".
    case Json::value_t::string: return fmt::format("string {}", Json(value.get<std::string>()).dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Both signed and unsigned JSON integers are accepted within 0..4294967295. Values like -1 or
// 4294967296 give "invalid value"; floats such as 4.5 and non-numbers give "invalid type".
Result<std::uint32_t> read_u32(const Json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return err(fmt::format("invalid value: integer `{}`, expected u32", n));
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return err(fmt::format("invalid value: integer `{}`, expected u32", n));
  }
  return err(fmt::format("invalid type: {}, expected u32", unexpected_value(value)));
}

Result<double> read_f64(const Json& value) {
  // Any JSON number, integer or float, is read as a double.
  if (value.is_number()) return value.get<double>();
  return err(fmt::format("invalid type: {}, expected f64", unexpected_value(value)));
}

Result<std::string> read_string(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return err(fmt::format("invalid type: {}, expected a string", unexpected_value(value)));
}

std::string invalid_argument_text(std::string_view command, std::string_view argument, std::string_view reader_message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", argument, command, reader_message);
}

std::string unknown_command_text(std::string_view command) { return fmt::format("command {} not found", command); }

std::string not_granted_text(std::string_view command, std::string_view window_label) {
  return fmt::format("command {} not allowed on window {}", command, window_label);
}

CommandRouter& CommandRouter::add(std::string name, CommandMode mode, CommandFn fn) {
  // Adding a name again replaces the earlier command, dropping any permission it had.
  commands_[std::move(name)] = Command{mode, std::move(fn), std::nullopt};
  return *this;
}

CommandRouter& CommandRouter::add_granted(std::string name, std::string permission, CommandMode mode, CommandFn fn) {
  commands_[std::move(name)] = Command{mode, std::move(fn), std::move(permission)};
  return *this;
}

void CommandRouter::grant(const std::string& window_label, const std::string& permission) {
  grants_[window_label].insert(permission);
}

void CommandRouter::dispatch(AppHandle& app, std::string window_label, std::string command, Json args, Reply reply,
                             const std::function<void(std::function<void()>)>& spawn) const {
  auto it = commands_.find(command);
  if (it == commands_.end()) {
    reply(err(unknown_command_text(command)));
    return;
  }
  const Command& cmd = it->second;
  if (cmd.permission) {
    auto g = grants_.find(window_label);
    // A window with no grants at all is refused the same way as one lacking this permission.
    if (g == grants_.end() || !g->second.count(*cmd.permission)) {
      reply(err(not_granted_text(command, window_label)));
      return;
    }
  }
  // A missing argument object becomes an empty one, so Invocation::args is always an object.
  if (args.is_null()) args = Json::object();
  // Everything the run needs is moved into the lambda so it can outlive this call on a worker. The
  // app is captured by reference and must outlive any async run.
  auto run = [&app, label = std::move(window_label), name = std::move(command), args = std::move(args),
              fn = cmd.fn, reply = std::move(reply)]() mutable {
    Invocation inv{app, std::move(name), std::move(label), std::move(args)};
    reply(fn(inv));
  };
  if (cmd.mode == CommandMode::Sync) {
    run();
  } else {
    spawn(std::move(run));
  }
}

std::string CommandValue::text() const {
  if (const auto* text = std::get_if<JsonText>(&value_)) return text->text;
  return std::get<Json>(value_).dump();
}

Json CommandValue::json() const {
  if (const auto* text = std::get_if<JsonText>(&value_)) return text->parsed();
  return std::get<Json>(value_);
}

}  // namespace orvanite::framework
