/*
 * Decodes UTF-8 one strict sequence at a time and builds validation and Unicode white-space
 * trimming on top of it. is_valid_utf8 and trim_white_space both step with utf8_sequence and treat
 * its return of 0 as a malformed byte.
 */
#include "utf8_text.h"

namespace orvanite::text {

// Requires i < s.size(). Example: C3 A9 gives cp (0x03 << 6) | 0x29 = U+00E9 and returns 2.
size_t utf8_sequence(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // Leads C0, C1 and F5..FF could start only overlong or out-of-range forms, so they reach the
  // else branch together with bare continuation bytes 80..BF.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    // Narrowing the second byte's range rejects overlong forms after E0 and F0, and values above
    // U+10FFFF after F4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is rejected rather than read past the end.
  if (s.size() - i <= need) return 0;
  for (size_t k = 1; k <= need; ++k) {
    const unsigned char d = b(i + k);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  return need + 1;
}

bool is_valid_utf8(std::string_view bytes) {
  char32_t cp = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = utf8_sequence(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  char32_t cp = 0;
  while (begin < text.size()) {
    const size_t n = utf8_sequence(text, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // The last sequence starts at most three continuation bytes back.
    size_t start = end - 1;
    // The start > begin bound keeps the backward scan out of bytes already trimmed at the front.
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const size_t n = utf8_sequence(text, start, cp);
    // A length that differs from the bytes scanned means the tail is not one whole sequence, so
    // trimming stops there.
    if (n != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace orvanite::text
