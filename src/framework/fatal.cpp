#include "framework/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace orvanite::framework {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(nullptr);
  // Other threads may still hold references into the application: end the
  // process without running destructors under their feet.
  std::_Exit(FATAL_EXIT_STATUS);
}

}  // namespace orvanite::framework
