// Opens web links in the desktop's browser; nothing else is opened.
#pragma once

#include <string_view>

#include "result.h"

namespace orvanite::framework {

// Success for an absolute http or https URL with a host; otherwise the refusal.
Status check_openable_url(std::string_view url);
Status open_url(std::string_view url);

}  // namespace orvanite::framework
