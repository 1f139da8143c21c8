// Fatal programming errors: the message goes to standard error and the process ends.
#pragma once

#include <string_view>

namespace orvanite::framework {

// Exit status of a process stopped by a fatal error.
inline constexpr int FATAL_EXIT_STATUS = 101;

[[noreturn]] void fatal(std::string_view message);

}  // namespace orvanite::framework
