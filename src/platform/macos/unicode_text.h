// Case rules shared by the device readers: full Unicode lower-casing (ICU) and
// the ASCII-only variant for tool keywords; no-break spaces as spaces.
#pragma once

#include <string>
#include <string_view>

namespace orvanite::platform::macos {

// Full Unicode lower-casing with the root locale, so one character may become
// several (İ gives i + U+0307). Invalid UTF-8 becomes U+FFFD.
std::string unicode_lower(std::string_view text);

// Lower-cases A-Z only; every other byte stays.
std::string ascii_lower(std::string_view text);

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Every no-break space (U+00A0) as a plain space.
std::string replace_nbsp(std::string_view text);

}  // namespace orvanite::platform::macos
