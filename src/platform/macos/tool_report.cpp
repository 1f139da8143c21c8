/*
 * Small helpers the device-report readers share: lenient JSON parsing, member look-ups that return
 * a pointer or null instead of throwing, and substring tests.
 */
#include "platform/macos/tool_report.h"

#include "platform/macos/child_process.h"

namespace orvanite::platform::macos {

using nlohmann::json;

std::optional<json> parse_report_json(std::string_view bytes) {
  // With exceptions off, bad input yields a discarded value, which becomes an empty optional.
  json root = json::parse(utf8_lossy(bytes), nullptr, false);
  if (root.is_discarded()) return std::nullopt;
  return root;
}

const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Names are tried in the given order, so an earlier name wins when several are present.
const json* first_present(const json& object, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const json* m = member(object, n)) return m;
  }
  return nullptr;
}

std::string text_or_empty(const json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (contains(text, w)) return true;
  }
  return false;
}

bool is_phone_tablet_or_watch(models::DeviceKind k) {
  using models::DeviceKind;
  return k == DeviceKind::Iphone || k == DeviceKind::Ipad || k == DeviceKind::Watch;
}

}  // namespace orvanite::platform::macos
