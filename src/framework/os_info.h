// Facts about the operating system offered to the system and the page.
#pragma once

#include <optional>
#include <string>

namespace orvanite::framework {

// The user's locale as a BCP 47 tag ("tr-TR"); none when it cannot be read.
std::optional<std::string> os_locale();
// "linux", "macos", "windows".
std::string os_platform();
std::string os_arch();

}  // namespace orvanite::framework
