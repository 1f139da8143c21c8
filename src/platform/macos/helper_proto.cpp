#include "platform/macos/helper_proto.h"

#include <clocale>
#include <locale.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json_codec.h"

namespace orvanite::platform::macos {

namespace json = orvanite::json;

namespace {

// Syntax messages of the text reader.
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view UNEXPECTED_END_OF_HEX = "unexpected end of hex escape";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";

constexpr int MAX_DEPTH = 128;

// A failure of the reader. Faults in the text carry their place at once; a
// complaint about a value gets the place where its enclosing value was being
// read, except for the variant members, which are checked after the text.
struct ReadError {
  std::string message;
  bool placed = false;
  size_t line = 0;
  size_t column = 0;

  std::string text() const {
    if (!placed) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
  }
};

ReadError complaint(std::string message) { return ReadError{std::move(message), false, 0, 0}; }

// A JSON value kept as written: members in their order, repeats included.
struct Member;
struct Content {
  enum class Kind { Null, Bool, Number, String, Seq, Map };
  Kind kind = Kind::Null;
  bool b = false;
  json::Number num;
  std::string str;
  std::vector<Content> seq;
  std::vector<Member> map;
};

struct Member {
  std::string key;
  Content value;
};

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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Request request();
  Response response();

  // Only white space may follow the value.
  void end() {
    if (skip_ws()) throw peek_error(TRAILING_CHARACTERS);
  }

 private:
  // --- position and low-level scanning ---------------------------------

  ReadError at(size_t index, std::string_view message) const {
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
  ReadError error(std::string_view message) const { return at(i_, message); }
  ReadError peek_error(std::string_view message) const {
    return at(std::min(s_.size(), i_ + 1), message);
  }
  void place(ReadError& e) const {
    if (!e.placed) e = at(i_, e.message);
  }

  bool eof() const { return i_ >= s_.size(); }
  std::optional<char> peek() const {
    if (eof()) return std::nullopt;
    return s_[i_];
  }
  char peek_or_null() const { return eof() ? '\0' : s_[i_]; }
  void eat() { ++i_; }
  std::optional<char> next() {
    if (eof()) return std::nullopt;
    return s_[i_++];
  }
  std::optional<char> skip_ws() {
    while (!eof()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return std::nullopt;
  }

  struct Depth {
    Reader& r;
    explicit Depth(Reader& reader) : r(reader) {
      if (--r.depth_ == 0) throw r.peek_error(RECURSION_LIMIT);
    }
    ~Depth() { ++r.depth_; }
  };

  void parse_ident(std::string_view rest) {
    for (char expected : rest) {
      auto c = next();
      if (!c) throw error(EOF_VALUE);
      if (*c != expected) throw error(EXPECTED_IDENT);
    }
  }

  // --- strings ----------------------------------------------------------

  uint16_t hex_escape() {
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
    i_ += 4;
    if (!ok) throw error(INVALID_ESCAPE);
    return v;
  }

  void unicode_escape(std::string& out) {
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

  // After the opening quotation mark.
  std::string parse_str() {
    std::string out;
    for (;;) {
      if (eof()) throw error(EOF_STRING);
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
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

  // A string skipped unread: escapes are checked for form only.
  void skip_str() {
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

  // --- numbers ----------------------------------------------------------

  // `start` is where the number's text begins ("-" included); the first
  // digit is next.
  json::Number parse_number(bool positive, size_t start) {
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
        if (exp > (std::numeric_limits<int32_t>::max() - digit) / 10) {
          // An exponent beyond 32 bits: infinite unless every digit before
          // it is zero or the exponent is negative.
          bool zero = true;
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
      n.f = positive ? 0.0 : -0.0;
      return n;
    }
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
    if (std::isinf(n.f)) throw error(json::NUMBER_OUT_OF_RANGE);
    return n;
  }

  // A number skipped unread: only its form is checked.
  void skip_number() {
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

  // --- members of arrays and objects -------------------------------------

  // True when another element follows (the reader stands at it); false at "]".
  bool next_element(bool& first) {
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

  std::optional<std::string> next_key(bool& first) {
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

  void parse_colon() {
    auto p = skip_ws();
    if (!p) throw peek_error(EOF_OBJECT);
    if (*p != ':') throw peek_error(EXPECTED_COLON);
    eat();
  }

  void end_seq() {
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

  void end_map() {
    auto p = skip_ws();
    if (!p) throw peek_error(EOF_OBJECT);
    if (*p == '}') {
      eat();
      return;
    }
    throw peek_error(*p == ',' ? TRAILING_COMMA : TRAILING_CHARACTERS);
  }

  // A complaint raised inside an array or object is placed after the
  // container's closing bracket when that follows at once.
  template <class End>
  void close_after(ReadError& e, End end) {
    if (e.placed) return;
    try {
      end();
    } catch (const ReadError&) {
    }
    place(e);
  }

  // --- whole values -----------------------------------------------------

  Content parse_any() {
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
        if (is_digit(*p)) {
          c.kind = Content::Kind::Number;
          c.num = parse_number(true, i_);
          return c;
        }
        throw peek_error(EXPECTED_VALUE);
    }
  }

  // Skips one value without keeping it; nesting is followed with a stack of
  // its own, so depth is not limited here.
  void skip_value() {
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

  // The value met where `expected` was wanted, described for the message.
  ReadError invalid_type_here(std::string_view expected) {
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

  bool parse_bool() {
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

  std::string parse_string_value(std::string_view expected) {
    auto p = skip_ws();
    if (!p) throw peek_error(EOF_VALUE);
    if (*p != '"') throw invalid_type_here(expected);
    eat();
    return parse_str();
  }

  // Absent and null are the same for an optional member.
  bool parse_null() {
    if (skip_ws() != 'n') return false;
    eat();
    parse_ident("ull");
    return true;
  }
  std::optional<bool> parse_optional_bool() {
    if (parse_null()) return std::nullopt;
    return parse_bool();
  }
  std::optional<std::string> parse_optional_string() {
    if (parse_null()) return std::nullopt;
    return parse_string_value("a string");
  }

  size_t parse_cmd() {
    std::string s = parse_string_value("variant identifier");
    for (size_t k = 0; k < Request::CMD_NAMES.size(); ++k) {
      if (Request::CMD_NAMES[k] == s) return k;
    }
    throw error(json::unknown_variant(s, Request::CMD_NAMES));
  }

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = MAX_DEPTH;
};

// --- the members of a variant, from the value kept as written ---------------

uint32_t member_u32(const Content& c) {
  if (c.kind != Content::Kind::Number) throw complaint(json::invalid_type(describe(c), "u32"));
  uint32_t v = 0;
  std::string err;
  if (!json::number_to(c.num, v, err)) throw complaint(std::move(err));
  return v;
}

HelperFanMode mode_named(std::string_view s) {
  for (size_t k = 0; k < HELPER_FAN_MODE_NAMES.size(); ++k) {
    if (HELPER_FAN_MODE_NAMES[k] == s) return static_cast<HelperFanMode>(k);
  }
  throw complaint(json::unknown_variant(s, HELPER_FAN_MODE_NAMES));
}

HelperFanMode member_mode(const Content& c) {
  if (c.kind == Content::Kind::String) return mode_named(c.str);
  if (c.kind == Content::Kind::Map) {
    if (c.map.size() != 1) throw complaint(std::string(json::NOT_A_SINGLE_KEY_MAP));
    HelperFanMode m = mode_named(c.map.front().key);
    const Content& v = c.map.front().value;
    if (v.kind != Content::Kind::Null) throw complaint(json::invalid_type(describe(v), "unit"));
    return m;
  }
  throw complaint(json::invalid_type(describe(c), "string or map"));
}

// A two-member variant from its keyed or positional form.
template <class A, class B>
std::pair<A, B> two_members(const Content& rest, std::string_view variant, std::string_view key_a,
                            A (*read_a)(const Content&), std::string_view key_b,
                            B (*read_b)(const Content&)) {
  if (rest.kind == Content::Kind::Seq) {
    const auto& e = rest.seq;
    const std::string expected = fmt::format("struct variant Request::{} with 2 elements", variant);
    if (e.empty()) throw complaint(json::invalid_length(0, expected));
    A a = read_a(e[0]);
    if (e.size() < 2) throw complaint(json::invalid_length(1, expected));
    B b = read_b(e[1]);
    if (e.size() > 2) throw complaint(json::too_many_elements(e.size()));
    return {a, b};
  }
  std::optional<A> a;
  std::optional<B> b;
  for (const auto& [key, value] : rest.map) {
    if (key == key_a) {
      if (a) throw complaint(json::duplicate_field(key_a));
      a = read_a(value);
    } else if (key == key_b) {
      if (b) throw complaint(json::duplicate_field(key_b));
      b = read_b(value);
    }
  }
  if (!a) throw complaint(json::missing_field(key_a));
  if (!b) throw complaint(json::missing_field(key_b));
  return {*a, *b};
}

Request variant_from(size_t cmd, const Content& rest) {
  switch (cmd) {
    case 0: return Request::Ping{};
    case 1: return Request::Heartbeat{};
    case 2: return Request::Status{};
    case 3: {
      auto [id, mode] = two_members<uint32_t, HelperFanMode>(rest, "SetMode", "id", member_u32,
                                                             "mode", member_mode);
      return Request::SetMode{id, mode};
    }
    case 4: {
      auto [id, rpm] = two_members<uint32_t, uint32_t>(rest, "SetTarget", "id", member_u32, "rpm",
                                                       member_u32);
      return Request::SetTarget{id, rpm};
    }
    default: return Request::RestoreAllAuto{};
  }
}

Request Reader::request() {
  auto p = skip_ws();
  if (!p) throw peek_error(EOF_VALUE);
  std::optional<size_t> cmd;
  Content rest;
  try {
    if (*p == '{') {
      {
        Depth depth(*this);
        eat();
        rest.kind = Content::Kind::Map;
        try {
          bool first = true;
          while (auto key = next_key(first)) {
            if (*key == "cmd") {
              if (cmd) throw complaint(json::duplicate_field("cmd"));
              parse_colon();
              cmd = parse_cmd();
            } else {
              parse_colon();
              rest.map.push_back(Member{std::move(*key), parse_any()});
            }
          }
          if (!cmd) throw complaint(json::missing_field("cmd"));
        } catch (ReadError& e) {
          close_after(e, [this] { end_map(); });
          throw;
        }
      }
      end_map();
    } else if (*p == '[') {
      {
        Depth depth(*this);
        eat();
        rest.kind = Content::Kind::Seq;
        try {
          bool first = true;
          if (!next_element(first)) throw complaint(json::missing_field("cmd"));
          cmd = parse_cmd();
          while (next_element(first)) rest.seq.push_back(parse_any());
        } catch (ReadError& e) {
          close_after(e, [this] { end_seq(); });
          throw;
        }
      }
      end_seq();
    } else {
      Content scalar = parse_any();
      throw complaint(json::invalid_type(describe(scalar), "internally tagged enum Request"));
    }
  } catch (ReadError& e) {
    place(e);
    throw;
  }
  return variant_from(*cmd, rest);
}

Response Reader::response() {
  auto p = skip_ws();
  if (!p) throw peek_error(EOF_VALUE);
  Response out;
  static constexpr std::string_view EXPECTED_LENGTH = "struct Response with 4 elements";
  try {
    if (*p == '{') {
      {
        Depth depth(*this);
        eat();
        try {
          static constexpr std::array<std::string_view, 4> KEYS{"ok", "error", "root", "pong"};
          std::array<bool, 4> seen{};
          bool first = true;
          while (auto key = next_key(first)) {
            const auto it = std::find(KEYS.begin(), KEYS.end(), *key);
            if (it == KEYS.end()) {
              parse_colon();
              skip_value();
              continue;
            }
            const size_t f = static_cast<size_t>(it - KEYS.begin());
            if (seen[f]) throw complaint(json::duplicate_field(*key));
            seen[f] = true;
            parse_colon();
            switch (f) {
              case 0: out.ok = parse_bool(); break;
              case 1: out.error = parse_optional_string(); break;
              case 2: out.root = parse_optional_bool(); break;
              default: out.pong = parse_optional_bool(); break;
            }
          }
          if (!seen[0]) throw complaint(json::missing_field("ok"));
        } catch (ReadError& e) {
          close_after(e, [this] { end_map(); });
          throw;
        }
      }
      end_map();
    } else if (*p == '[') {
      {
        Depth depth(*this);
        eat();
        try {
          bool first = true;
          if (!next_element(first)) throw complaint(json::invalid_length(0, EXPECTED_LENGTH));
          out.ok = parse_bool();
          if (!next_element(first)) throw complaint(json::invalid_length(1, EXPECTED_LENGTH));
          out.error = parse_optional_string();
          if (!next_element(first)) throw complaint(json::invalid_length(2, EXPECTED_LENGTH));
          out.root = parse_optional_bool();
          if (!next_element(first)) throw complaint(json::invalid_length(3, EXPECTED_LENGTH));
          out.pong = parse_optional_bool();
          size_t total = 4;
          while (next_element(first)) {
            skip_value();
            ++total;
          }
          if (total > 4) throw complaint(json::too_many_elements(total));
        } catch (ReadError& e) {
          close_after(e, [this] { end_seq(); });
          throw;
        }
      }
      end_seq();
    } else {
      throw invalid_type_here("struct Response");
    }
  } catch (ReadError& e) {
    place(e);
    throw;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writers.

void write_request(std::string& out, const Request& request) {
  out += "{\"cmd\":";
  json::write_string(out, request.cmd());
  if (const auto* m = std::get_if<Request::SetMode>(&request.value)) {
    out += ",\"id\":";
    json::write_u64(out, m->id);
    out += ",\"mode\":";
    json::write_string(out, HELPER_FAN_MODE_NAMES[static_cast<size_t>(m->mode)]);
  } else if (const auto* t = std::get_if<Request::SetTarget>(&request.value)) {
    out += ",\"id\":";
    json::write_u64(out, t->id);
    out += ",\"rpm\":";
    json::write_u64(out, t->rpm);
  }
  out += '}';
}

void write_response(std::string& out, const Response& response) {
  out += "{\"ok\":";
  json::write_bool(out, response.ok);
  if (response.error) {
    out += ",\"error\":";
    json::write_string(out, *response.error);
  }
  if (response.root) {
    out += ",\"root\":";
    json::write_bool(out, *response.root);
  }
  if (response.pong) {
    out += ",\"pong\":";
    json::write_bool(out, *response.pong);
  }
  out += '}';
}

std::string request_text(const Request& request) {
  std::string out;
  write_request(out, request);
  return out;
}

std::string response_text(const Response& response) {
  std::string out;
  write_response(out, response);
  return out;
}

// ---------------------------------------------------------------------------
// Readers.

Result<Request> read_request(std::string_view text) {
  Reader reader(text);
  try {
    Request request = reader.request();
    reader.end();
    return request;
  } catch (const ReadError& e) {
    return err(e.text());
  }
}

Result<Response> read_response(std::string_view text) {
  Reader reader(text);
  try {
    Response response = reader.response();
    reader.end();
    return response;
  } catch (const ReadError& e) {
    return err(e.text());
  }
}

// ---------------------------------------------------------------------------
// Text and stream helpers.

// The daemon links no ICU, so decoding and the White_Space property (a fixed
// set of 25 code points) are done here.
namespace {

// Length of the well-formed UTF-8 sequence at `i` and its code point; 0 when
// the bytes there are not one.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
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
  if (s.size() - i <= need) return 0;
  for (size_t k = 1; k <= need; ++k) {
    const unsigned char d = b(i + k);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  return need + 1;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string_view trim_line(std::string_view text) {
  size_t begin = 0;
  uint32_t cp = 0;
  while (begin < text.size()) {
    const size_t n = decode_utf8(text, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const size_t n = decode_utf8(text, start, cp);
    if (n != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) {
  uint32_t cp = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = decode_utf8(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string os_error_text(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

LineRead read_first_line(int fd, size_t max_bytes) {
  LineRead r;
  char buf[HELPER_READ_BUFFER];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      r.line.clear();
      return r;
    }
    if (n == 0) break;
    const auto* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    const size_t take = nl ? static_cast<size_t>(nl - buf) + 1 : static_cast<size_t>(n);
    r.line.append(buf, take);
    if (max_bytes != 0 && r.line.size() > max_bytes) {
      r.too_long = true;
      r.line.clear();
      return r;
    }
    if (nl) break;
    if (max_bytes != 0 && r.line.size() == max_bytes) {
      r.too_long = true;
      r.line.clear();
      return r;
    }
  }
  if (!is_valid_utf8(r.line)) {
    r.invalid_utf8 = true;
    r.line.clear();
  }
  return r;
}

}  // namespace orvanite::platform::macos
