/*
 * Case folding and no-break-space replacement on UTF-8 text: ICU handles full Unicode
 * lower-casing, and plain byte arithmetic handles ASCII.
 */
#include "platform/macos/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace orvanite::platform::macos {

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, so the size check rules out a match without building the
  // two lower-case copies.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string replace_nbsp(std::string_view text) {
  constexpr std::string_view NBSP = "\xC2\xA0";
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  // Each match copies the text before it plus one space, then resumes after the two bytes; "a", a
  // no-break space, "b" gives "a b".
  for (size_t pos; (pos = text.find(NBSP, start)) != std::string_view::npos; start = pos + NBSP.size()) {
    out.append(text.substr(start, pos - start));
    out.push_back(' ');
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace orvanite::platform::macos
