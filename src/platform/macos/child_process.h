// Runs the Mac's command-line tools: argument vectors, never a shell, on the
// calling thread, without a time-out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanite::platform::macos {

struct ChildOutput {
  int exit_status = -1;  // -1 when the child ended by a signal
  std::string stdout_bytes;
};

// Starts argv[0] (looked up on the inherited PATH) with no standard input,
// captures standard output and standard error, and waits for it. None when the
// program cannot be started.
std::optional<ChildOutput> run_child(const std::vector<std::string>& argv);

// As run_child, with the inherited environment changed by `env_overrides`
// (NAME=value entries replace or add variables). argv[0] is still looked up on
// this process's own PATH.
std::optional<ChildOutput> run_child(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env_overrides);

// Decodes bytes as UTF-8, replacing invalid sequences with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Trims Unicode white space at both ends.
std::string trim_whitespace(std::string_view text);

}  // namespace orvanite::platform::macos
