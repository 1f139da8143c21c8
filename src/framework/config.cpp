/*
 * Checks version text against the MAJOR.MINOR.PATCH form. The build part after the first '+' is
 * split off and checked first. Then the pre-release after the first '-' in what remains is
 * checked. Last, the core must be exactly three numeric parts.
 */
#include "framework/config.h"

#include <cctype>

namespace orvanite::framework {

namespace {

// A run of ASCII digits with no leading zero except "0" itself: "0" and "10" pass, "01" and ""
// fail.
bool is_numeric_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return s.size() == 1 || s.front() != '0';
}

// Each dot-separated part must be non-empty and hold only letters, digits or '-', so "a..b" and a
// trailing dot fail. With the flag, an all-digit part must also pass the leading-zero rule; "0a"
// still passes.
bool dot_separated(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
      if (!std::isdigit(static_cast<unsigned char>(c))) all_digits = false;
    }
    if (numeric_no_leading_zero && all_digits && !is_numeric_identifier(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool is_semantic_version(std::string_view text) {
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!dot_separated(text.substr(plus + 1), false)) return false;
    text = text.substr(0, plus);
  }
  // Searched only after the build part is cut off, so the '-' in "1.0.0+x-y" never starts a
  // pre-release.
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!dot_separated(text.substr(dash + 1), true)) return false;
    text = text.substr(0, dash);
  }
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_numeric_identifier(part)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

}  // namespace orvanite::framework
