// What the readers of the Mac tools' device reports share: the JSON reports
// read leniently, member look-ups that never throw, word tests on texts, and
// the kinds of device that take a battery from another source.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models.h"

namespace orvanite::platform::macos {

// A tool's JSON output with invalid UTF-8 replaced, so one bad byte in a
// device name costs only that character; none when it is no JSON.
std::optional<nlohmann::json> parse_report_json(std::string_view bytes);

// The member `name` of an object; null for a missing member or a non-object.
const nlohmann::json* member(const nlohmann::json& object, const char* name);
// The first of `names` that the object has.
const nlohmann::json* first_present(const nlohmann::json& object, std::initializer_list<const char*> names);
// A text value, or "" for anything else (null included).
std::string text_or_empty(const nlohmann::json* value);

bool contains(std::string_view text, std::string_view word);
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words);

// Phones, tablets and watches: seen over USB without a battery, they borrow
// one from Bluetooth or from the enrichment tools.
bool is_phone_tablet_or_watch(models::DeviceKind kind);

}  // namespace orvanite::platform::macos
