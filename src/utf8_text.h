// UTF-8 walking and Unicode white space, without ICU: the root daemon links
// this as well. Every trim of white space in both programs goes through here.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvanite::text {

// Length of the well-formed UTF-8 sequence that starts at byte `i`, with its
// code point in `cp`; 0 when the bytes there are not one (overlong forms,
// surrogates and values above U+10FFFF included).
size_t utf8_sequence(std::string_view s, size_t i, char32_t& cp);

bool is_valid_utf8(std::string_view bytes);

// Unicode's White_Space property: the ASCII controls \t to \r and the space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000.
bool is_white_space(char32_t cp);

// `text` without white space at either end. Bytes that are not UTF-8 count
// as text, so a broken sequence at an end stays.
std::string_view trim_white_space(std::string_view text);

}  // namespace orvanite::text
