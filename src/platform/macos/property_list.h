// Property lists as the readers see them: XML or binary bytes parsed into a
// libplist value tree, and texts taken out of it as UTF-8 in which every
// unpaired UTF-16 surrogate is U+FFFD, as CoreFoundation gives them.
#pragma once

#include <plist/plist.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvanite::platform::macos {

// Frees a whole tree, however deeply nested, without deep recursion.
struct PlistFree {
  void operator()(plist_t p) const;
};
// An owned property-list value (libplist node).
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The value tree of an XML or binary property list; null when the bytes are
// neither.
PlistPtr parse_property_list(std::string_view bytes);

// The text of a string node, invalid UTF-8 replaced; none for other nodes.
std::optional<std::string> plist_string(plist_t node);

}  // namespace orvanite::platform::macos
