/*
 * A hand-written JSON reader over one text, held in `s_` with the index `i_`. It can build a
 * `Content` tree of a value, skip a value without building it, or read one typed scalar and, on a
 * mismatch, name what was found. Every step advances `i_` and throws on the first fault. Positions
 * are worked out only when an error is made, by recounting from the start of the text. An object
 * or array is walked through `next_key` or `next_element`, then `parse_colon` (for objects), and
 * then `end_map` or `end_seq`; `end` then requires that nothing but white space is left.
 */
#include "platform/macos/helper_text_reader.h"

#include <clocale>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace orvanite::platform::macos::helper_text {

// An error from `complaint` has no position and keeps its bare message; a placed one gets its line
// and column appended.
std::string ReadError::text() const {
  if (!placed) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// An error without a position; `place` later gives it the reader's index at that moment.
ReadError complaint(std::string message) { return ReadError{std::move(message), false, 0, 0}; }

// Renders a value for an invalid-type message through the `json::found` helpers; the final empty
// string is only reached for a kind that no case names.
std::string describe(const Content& c) {
  switch (c.kind) {
    case Content::Kind::Null:
      return json::found::null_value();
    case Content::Kind::Bool:
      return json::found::boolean(c.b);
    case Content::Kind::Number:
      switch (c.num.kind) {
        case json::Number::Kind::Unsigned:
          return json::found::integer(c.num.u);
        case json::Number::Kind::Signed:
          return json::found::integer(c.num.i);
        case json::Number::Kind::Float:
          return json::found::floating(c.num.f);
      }
      break;
    case Content::Kind::String:
      return json::found::string(c.str);
    case Content::Kind::Seq:
      return json::found::sequence();
    case Content::Kind::Map:
      return json::found::map();
  }
  return {};
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 rather than failing, so `hex_escape` can take all four characters before it rejects
// an escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// UTF-8 encoding by range: for example 0xE9 becomes 0xC0|(0xE9>>6) = 0xC3 followed by
// 0x80|(0xE9&0x3F) = 0xA9; surrogate pairs give at most 0x10FFFF, so four bytes always suffice.
void push_code_point(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Number text to double in the C locale, whatever locale the process set.
double c_strtod(const std::string& text) {
  // Made once and shared by every call; `strtod_l` ignores the process locale, so '.' is always
  // the decimal point.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

// Called after the top value: anything but white space left over is reported at that character.
void TextReader::end() {
  if (skip_ws()) throw peek_error(TRAILING_CHARACTERS);
}

ReadError TextReader::at(size_t index, std::string_view message) const {
  ReadError e{std::string(message), true, 1, 0};
  for (size_t k = 0; k < index; ++k) {
    const unsigned char c = static_cast<unsigned char>(s_[k]);
    if (c == '\n') {
      ++e.line;
      e.column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++e.column;  // count characters, not continuation bytes
    }
  }
  return e;
}

// Counting to `i_ + 1` makes the column name the character at `i_`, which has not been consumed
// yet; it is capped at the end of the text.
ReadError TextReader::peek_error(std::string_view message) const {
  return at(std::min(s_.size(), i_ + 1), message);
}

// Only an unplaced error gets the current position; one that already has a place keeps it.
void TextReader::place(ReadError& e) const {
  if (!e.placed) e = at(i_, e.message);
}

std::optional<char> TextReader::next() {
  if (eof()) return std::nullopt;
  return s_[i_++];
}

std::optional<char> TextReader::skip_ws() {
  while (!eof()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++i_;
  }
  return std::nullopt;
}

// The first letter was consumed by the caller; running out of text is reported as an end of value,
// not as a wrong identifier.
void TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next();
    if (!c) throw error(EOF_VALUE);
    if (*c != expected) throw error(EXPECTED_IDENT);
  }
}

uint16_t TextReader::hex_escape() {
  // With fewer than four characters left, the index is moved to the end so the error points there.
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    throw error(EOF_STRING);
  }
  uint16_t v = 0;
  bool ok = true;
  for (size_t k = 0; k < 4; ++k) {
    int h = hex_value(s_[i_ + k]);
    if (h < 0) ok = false;
    v = static_cast<uint16_t>((v << 4) | (h & 0xF));
  }
  // All four characters are consumed before an invalid one is reported, so the error falls after
  // the escape.
  i_ += 4;
  if (!ok) throw error(INVALID_ESCAPE);
  return v;
}

void TextReader::unicode_escape(std::string& out) {
  uint16_t n = hex_escape();
  if (n >= 0xDC00 && n <= 0xDFFF) throw error(LONE_SURROGATE);
  if (n < 0xD800 || n > 0xDBFF) {
    push_code_point(out, n);
    return;
  }
  // A leading surrogate: its trailing half must follow as "\uXXXX".
  for (char expected : {'\\', 'u'}) {
    if (eof()) throw error(EOF_STRING);
    const char c = s_[i_++];
    if (c != expected) throw error(UNEXPECTED_END_OF_HEX);
  }
  uint16_t n2 = hex_escape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(LONE_SURROGATE);
  push_code_point(out, 0x10000 + ((static_cast<uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00u)));
}

// Starts after the opening quote and ends with the closing quote consumed. Bytes of 0x20 and above
// are copied unchanged, so UTF-8 text passes through with no checks here.
std::string TextReader::parse_str() {
  std::string out;
  for (;;) {
    if (eof()) throw error(EOF_STRING);
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return out;
    }
    // The byte is consumed before it is classified, so an error about it is raised with `i_`
    // already past it.
    ++i_;
    if (c == '\\') {
      auto e = next();
      if (!e) throw error(EOF_STRING);
      switch (*e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': unicode_escape(out); break;
        default: throw error(INVALID_ESCAPE);
      }
    } else if (c < 0x20) {
      throw error(CONTROL_CHARACTER);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

void TextReader::skip_str() {
  for (;;) {
    if (eof()) throw error(EOF_STRING);
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    // A control character is reported where it stands, not after it.
    if (c < 0x20) throw error(CONTROL_CHARACTER);
    ++i_;
    if (c == '"') return;
    if (c == '\\') {
      auto e = next();
      if (!e) throw error(EOF_STRING);
      switch (*e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u':
          hex_escape();
          break;
        default:
          throw error(INVALID_ESCAPE);
      }
    }
  }
}

// The sign, if any, was already consumed; `start` indexes the sign or the first digit, so the text
// that is converted keeps the sign. A leading zero followed by a digit ("01") is rejected, and a
// fraction needs at least one digit.
json::Number TextReader::parse_number(bool positive, size_t start) {
  auto first = next();
  if (!first) throw error(EOF_VALUE);
  if (!is_digit(*first)) throw error(json::INVALID_NUMBER);
  bool is_float = false;
  if (*first == '0') {
    if (is_digit(peek_or_null())) throw peek_error(json::INVALID_NUMBER);
  } else {
    while (is_digit(peek_or_null())) eat();
  }
  if (peek_or_null() == '.') {
    eat();
    bool digits = false;
    while (is_digit(peek_or_null())) {
      eat();
      digits = true;
    }
    if (!digits) throw peek_error(eof() ? EOF_VALUE : json::INVALID_NUMBER);
    is_float = true;
  }
  bool exponent_overflow = false;
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    eat();
    bool positive_exp = true;
    if (peek_or_null() == '+') {
      eat();
    } else if (peek_or_null() == '-') {
      eat();
      positive_exp = false;
    }
    auto d = next();
    if (!d) throw error(EOF_VALUE);
    if (!is_digit(*d)) throw error(json::INVALID_NUMBER);
    int32_t exp = *d - '0';
    while (is_digit(peek_or_null())) {
      const int digit = peek_or_null() - '0';
      eat();
      // Stops before `exp * 10 + digit` could pass INT32_MAX: with exp 214748364 and digit 8,
      // (2147483647-8)/10 = 214748363 is smaller, so the overflow branch is taken.
      if (exp > (std::numeric_limits<int32_t>::max() - digit) / 10) {
        // An exponent beyond 32 bits: infinite unless every digit before
        // it is zero or the exponent is negative.
        bool zero = true;
        // Scans the digits before the 'e' from `start`; a mantissa with only zeros stays zero
        // under any exponent.
        for (size_t k = start; k < i_ && s_[k] != 'e' && s_[k] != 'E'; ++k) {
          if (s_[k] >= '1' && s_[k] <= '9') zero = false;
        }
        if (!zero && positive_exp) throw error(json::NUMBER_OUT_OF_RANGE);
        while (is_digit(peek_or_null())) eat();
        exponent_overflow = true;
        break;
      }
      exp = exp * 10 + digit;
    }
    is_float = true;
  }
  const std::string text(s_.substr(start, i_ - start));
  json::Number n;
  if (exponent_overflow) {
    n.kind = json::Number::Kind::Float;
    // A huge negative exponent, or a zero mantissa, yields zero with the sign of the number kept.
    n.f = positive ? 0.0 : -0.0;
    return n;
  }
  // Integers try 64-bit conversion first; ERANGE falls through to the float path, so
  // 18446744073709551616 becomes a float of about 1.8e19.
  if (!is_float) {
    errno = 0;
    if (positive) {
      unsigned long long u = std::strtoull(text.c_str(), nullptr, 10);
      if (errno == 0) {
        n.kind = json::Number::Kind::Unsigned;
        n.u = u;
        return n;
      }
    } else {
      long long v = std::strtoll(text.c_str(), nullptr, 10);
      if (errno == 0) {
        n.kind = json::Number::Kind::Signed;
        n.i = v;
        return n;
      }
    }
  }
  // Integers beyond 64 bits are read as floats.
  n.kind = json::Number::Kind::Float;
  n.f = c_strtod(text);
  // Overflow such as 1e400 is rejected; a result too small for a double is not checked here.
  if (std::isinf(n.f)) throw error(json::NUMBER_OUT_OF_RANGE);
  return n;
}

// The same grammar as `parse_number` without conversion, so no range check: 1e400 passes when
// skipped. The first character is consumed even when it is invalid, so the error is placed after
// it.
void TextReader::skip_number() {
  if (peek_or_null() == '-') eat();
  const char first = peek_or_null();
  if (!eof()) eat();
  if (first == '0') {
    if (is_digit(peek_or_null())) throw peek_error(json::INVALID_NUMBER);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek_or_null())) eat();
  } else {
    throw error(json::INVALID_NUMBER);
  }
  if (peek_or_null() == '.') {
    eat();
    bool digits = false;
    while (is_digit(peek_or_null())) {
      eat();
      digits = true;
    }
    if (!digits) throw peek_error(json::INVALID_NUMBER);
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    const char d = peek_or_null();
    if (!eof()) eat();
    if (!is_digit(d)) throw error(json::INVALID_NUMBER);
    while (is_digit(peek_or_null())) eat();
  }
}

// `first` records whether a comma is required before the next element. At ']' it returns false
// without consuming it, leaving that for `end_seq`. For "[,1]" the comma is not consumed and
// `parse_any` then rejects it as no value.
bool TextReader::next_element(bool& first) {
  auto p = skip_ws();
  if (!p) throw peek_error(EOF_LIST);
  if (*p == ']') return false;
  if (*p == ',' && !first) {
    eat();
    p = skip_ws();
  } else if (first) {
    first = false;
  } else {
    throw peek_error(EXPECTED_LIST_COMMA_OR_END);
  }
  if (!p) throw peek_error(EOF_VALUE);
  if (*p == ']') throw peek_error(TRAILING_COMMA);
  return true;
}

// Works like `next_element` for object members; it returns the decoded key with the index after
// its closing quote, and the caller must read the colon next.
std::optional<std::string> TextReader::next_key(bool& first) {
  auto p = skip_ws();
  if (!p) throw peek_error(EOF_OBJECT);
  if (*p == '}') return std::nullopt;
  if (*p == ',' && !first) {
    eat();
    p = skip_ws();
  } else if (first) {
    first = false;
  } else {
    throw peek_error(EXPECTED_OBJECT_COMMA_OR_END);
  }
  if (!p) throw peek_error(EOF_VALUE);
  if (*p == '"') {
    eat();
    return parse_str();
  }
  if (*p == '}') throw peek_error(TRAILING_COMMA);
  throw peek_error(KEY_MUST_BE_STRING);
}

void TextReader::parse_colon() {
  auto p = skip_ws();
  if (!p) throw peek_error(EOF_OBJECT);
  if (*p != ':') throw peek_error(EXPECTED_COLON);
  eat();
}

// Consumes the ']' that `next_element` left. A comma means the caller stopped early: a comma
// followed by ']' is a trailing comma, and anything else counts as trailing characters.
void TextReader::end_seq() {
  auto p = skip_ws();
  if (!p) throw peek_error(EOF_LIST);
  if (*p == ']') {
    eat();
    return;
  }
  if (*p == ',') {
    eat();
    auto q = skip_ws();
    throw peek_error(q && *q == ']' ? TRAILING_COMMA : TRAILING_CHARACTERS);
  }
  throw peek_error(TRAILING_CHARACTERS);
}

void TextReader::end_map() {
  auto p = skip_ws();
  if (!p) throw peek_error(EOF_OBJECT);
  if (*p == '}') {
    eat();
    return;
  }
  throw peek_error(*p == ',' ? TRAILING_COMMA : TRAILING_CHARACTERS);
}

// Recurses for containers; the `Depth` guard lives only while members are read, so it has ended
// before `end_seq` or `end_map` runs.
Content TextReader::parse_any() {
  auto p = skip_ws();
  if (!p) throw peek_error(EOF_VALUE);
  Content c;
  switch (*p) {
    case 'n':
      eat();
      parse_ident("ull");
      return c;
    case 't':
      eat();
      parse_ident("rue");
      c.kind = Content::Kind::Bool;
      c.b = true;
      return c;
    case 'f':
      eat();
      parse_ident("alse");
      c.kind = Content::Kind::Bool;
      return c;
    case '-': {
      const size_t start = i_;
      eat();
      c.kind = Content::Kind::Number;
      c.num = parse_number(false, start);
      return c;
    }
    case '"':
      eat();
      c.kind = Content::Kind::String;
      c.str = parse_str();
      return c;
    case '[': {
      {
        Depth depth(*this);
        eat();
        c.kind = Content::Kind::Seq;
        bool first = true;
        while (next_element(first)) c.seq.push_back(parse_any());
      }
      end_seq();
      return c;
    }
    case '{': {
      {
        Depth depth(*this);
        eat();
        c.kind = Content::Kind::Map;
        bool first = true;
        while (auto key = next_key(first)) {
          parse_colon();
          c.map.push_back(Member{std::move(*key), parse_any()});
        }
      }
      end_map();
      return c;
    }
    default:
      // Only a digit starts a positive number, so a leading '+' or '.' is reported as no value.
      if (is_digit(*p)) {
        c.kind = Content::Kind::Number;
        c.num = parse_number(true, i_);
        return c;
      }
      throw peek_error(EXPECTED_VALUE);
  }
}

// Iterative, with a stack of the open brackets instead of recursion. Each round reads one scalar
// or opening bracket, then closes as many containers as follow. Right after an opening bracket a
// comma is not accepted, so "[1,]" fails as a missing value rather than a trailing comma.
void TextReader::skip_value() {
  std::vector<char> stack;
  for (;;) {
    // One value, or the opening of a container.
    auto p = skip_ws();
    if (!p) throw peek_error(EOF_VALUE);
    bool opened = false;
    switch (*p) {
      case 'n': eat(); parse_ident("ull"); break;
      case 't': eat(); parse_ident("rue"); break;
      case 'f': eat(); parse_ident("alse"); break;
      case '"': eat(); skip_str(); break;
      case '[':
      case '{':
        stack.push_back(*p);
        eat();
        opened = true;
        break;
      default:
        if (*p == '-' || is_digit(*p)) {
          skip_number();
          break;
        }
        throw peek_error(EXPECTED_VALUE);
    }
    // Close containers until one wants another member.
    bool accept_comma = !opened;
    if (stack.empty()) return;
    for (;;) {
      const char frame = stack.back();
      auto q = skip_ws();
      if (!q) throw peek_error(frame == '[' ? EOF_LIST : EOF_OBJECT);
      if (*q == ',' && accept_comma) {
        eat();
        break;
      }
      if ((*q == ']' && frame == '[') || (*q == '}' && frame == '{')) {
        eat();
        stack.pop_back();
        if (stack.empty()) return;
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        throw peek_error(frame == '[' ? EXPECTED_LIST_COMMA_OR_END
                                      : EXPECTED_OBJECT_COMMA_OR_END);
      }
      break;
    }
    // Inside an object, a member's key and colon must come before its value.
    if (stack.back() == '{') {
      auto k = skip_ws();
      if (!k) throw peek_error(EOF_OBJECT);
      if (*k != '"') throw peek_error(KEY_MUST_BE_STRING);
      eat();
      skip_str();
      parse_colon();
    }
  }
}

// Reads a whole scalar so the message can name it and the position falls after it; a container is
// named from its opening bracket alone. It returns the error for the caller to throw.
ReadError TextReader::invalid_type_here(std::string_view expected) {
  const char c = peek_or_null();
  std::string found;
  if (c == 'n') {
    eat();
    parse_ident("ull");
    found = json::found::null_value();
  } else if (c == 't') {
    eat();
    parse_ident("rue");
    found = json::found::boolean(true);
  } else if (c == 'f') {
    eat();
    parse_ident("alse");
    found = json::found::boolean(false);
  } else if (c == '-' || is_digit(c)) {
    const size_t start = i_;
    if (c == '-') eat();
    Content n;
    n.kind = Content::Kind::Number;
    n.num = parse_number(c != '-', start);
    found = describe(n);
  } else if (c == '"') {
    eat();
    found = json::found::string(parse_str());
  } else if (c == '[') {
    found = json::found::sequence();
  } else if (c == '{') {
    found = json::found::map();
  } else {
    return peek_error(EXPECTED_VALUE);
  }
  return error(json::invalid_type(found, expected));
}

bool TextReader::parse_bool() {
  auto p = skip_ws();
  if (!p) throw peek_error(EOF_VALUE);
  if (*p == 't') {
    eat();
    parse_ident("rue");
    return true;
  }
  if (*p == 'f') {
    eat();
    parse_ident("alse");
    return false;
  }
  throw invalid_type_here("a boolean");
}

std::string TextReader::parse_string_value(std::string_view expected) {
  auto p = skip_ws();
  if (!p) throw peek_error(EOF_VALUE);
  if (*p != '"') throw invalid_type_here(expected);
  eat();
  return parse_str();
}

// True only after consuming "null"; anything else is left unconsumed apart from the white space
// that was skipped.
bool TextReader::parse_null() {
  if (skip_ws() != 'n') return false;
  eat();
  parse_ident("ull");
  return true;
}

// A null stands for an absent value; anything else must be a boolean.
std::optional<bool> TextReader::parse_optional_bool() {
  if (parse_null()) return std::nullopt;
  return parse_bool();
}

std::optional<std::string> TextReader::parse_optional_string() {
  if (parse_null()) return std::nullopt;
  return parse_string_value("a string");
}

}  // namespace orvanite::platform::macos::helper_text
