// UTC instants as RFC 3339 text: "YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9
// digits (the fewest that keep every non-zero digit; none for a whole second),
// then "+00:00".
#pragma once

#include <chrono>
#include <string>

namespace orvanite::platform::macos {

std::string rfc3339_utc(std::chrono::system_clock::time_point instant);

// rfc3339_utc of the current system time.
std::string now_rfc3339();

}  // namespace orvanite::platform::macos
