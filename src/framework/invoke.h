// Commands the page calls: a name and one JSON object of arguments in, a JSON
// result or a rejection text out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "framework/app_handle.h"
#include "result.h"

namespace orvanite::framework {

// Readers of plain argument values. Their error texts follow the record
// readers' ("invalid type: floating point `4.5`, expected u32").
Result<std::uint32_t> read_u32(const Json& value);
Result<double> read_f64(const Json& value);
Result<std::string> read_string(const Json& value);
// How a reader names the JSON value it found ("integer `-1`", "string \"a\"").
std::string unexpected_value(const Json& value);

std::string invalid_argument_text(std::string_view command, std::string_view argument, std::string_view reader_message);
std::string unknown_command_text(std::string_view command);
std::string not_granted_text(std::string_view command, std::string_view window_label);

struct Invocation {
  AppHandle& app;
  std::string command;
  std::string window_label;  // the window whose page made the call
  Json args;                 // always an object

  // Reads the member named after the argument; a missing member reads as null.
  template <class Reader>
  auto arg(std::string_view name, Reader&& reader) const -> decltype(reader(std::declval<const Json&>())) {
    static const Json null_value;
    auto it = args.find(std::string(name));
    const Json& value = it == args.end() ? null_value : *it;
    auto read = reader(value);
    if (!read) return err(invalid_argument_text(command, name, read.error()));
    return read;
  }
  Result<std::uint32_t> arg_u32(std::string_view name) const { return arg(name, read_u32); }
  Result<double> arg_f64(std::string_view name) const { return arg(name, read_f64); }
  Result<std::string> arg_string(std::string_view name) const { return arg(name, read_string); }
};

// What a command answers: a JSON value, or JSON text it wrote itself, which
// reaches the page as it is.
class CommandValue {
 public:
  CommandValue(Json value) : value_(std::move(value)) {}
  CommandValue(JsonText text) : value_(std::move(text)) {}

  // The compact text the page receives.
  std::string text() const;
  // The value, read back from its text when it came as text.
  Json json() const;
  operator Json() const { return json(); }
  friend bool operator==(const CommandValue& a, const Json& b) { return a.json() == b; }

 private:
  std::variant<Json, JsonText> value_;
};

using CommandResult = Result<CommandValue>;
using CommandFn = std::function<CommandResult(Invocation&)>;
using Reply = std::function<void(CommandResult)>;

enum class CommandMode { Sync, Async };

class CommandRouter {
 public:
  // The system's own commands: every window may call them.
  CommandRouter& add(std::string name, CommandMode mode, CommandFn fn);
  CommandRouter& sync(std::string name, CommandFn fn) { return add(std::move(name), CommandMode::Sync, std::move(fn)); }
  CommandRouter& async(std::string name, CommandFn fn) { return add(std::move(name), CommandMode::Async, std::move(fn)); }
  // A framework operation; a window may call it only when its capability
  // grants the permission.
  CommandRouter& add_granted(std::string name, std::string permission, CommandMode mode, CommandFn fn);

  // The permissions each window label holds.
  void grant(const std::string& window_label, const std::string& permission);

  // Runs the call. Sync commands run at once on the calling (main) thread,
  // one after another in the order their calls arrive; async ones are handed
  // to spawn, which runs them on a worker. The reply is called exactly once,
  // on the thread that ran the command.
  void dispatch(AppHandle& app, std::string window_label, std::string command, Json args, Reply reply,
                const std::function<void(std::function<void()>)>& spawn) const;

  bool has(std::string_view name) const { return commands_.count(std::string(name)) > 0; }

 private:
  struct Command {
    CommandMode mode;
    CommandFn fn;
    std::optional<std::string> permission;
  };
  std::map<std::string, Command, std::less<>> commands_;
  std::map<std::string, std::set<std::string>, std::less<>> grants_;
};

}  // namespace orvanite::framework
