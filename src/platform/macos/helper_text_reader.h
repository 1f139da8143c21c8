// The helper socket's JSON text reader. It works on the text itself, not on a
// value tree, so it can reject a repeated member and say where in the line a
// fault lies. It knows no record: helper_proto maps requests and responses
// onto it. Every input is untrusted (a peer's line, or the daemon's answer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_codec.h"

namespace orvanite::platform::macos::helper_text {

namespace json = orvanite::json;

// Syntax messages.
inline constexpr std::string_view EOF_LIST = "EOF while parsing a list";
inline constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
inline constexpr std::string_view EOF_STRING = "EOF while parsing a string";
inline constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
inline constexpr std::string_view EXPECTED_COLON = "expected `:`";
inline constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
inline constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
inline constexpr std::string_view EXPECTED_IDENT = "expected ident";
inline constexpr std::string_view EXPECTED_VALUE = "expected value";
inline constexpr std::string_view INVALID_ESCAPE = "invalid escape";
inline constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
inline constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
inline constexpr std::string_view UNEXPECTED_END_OF_HEX = "unexpected end of hex escape";
inline constexpr std::string_view TRAILING_COMMA = "trailing comma";
inline constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
inline constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";

inline constexpr int MAX_DEPTH = 128;

// A failure of the reader. Faults in the text carry their place at once; a
// complaint about a value gets the place where its enclosing value was being
// read, except for the variant members, which are checked after the text.
struct ReadError {
  std::string message;
  bool placed = false;
  size_t line = 0;
  size_t column = 0;

  std::string text() const;
};

ReadError complaint(std::string message);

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

// The value as the reader's type messages describe it ("integer `5`", ...).
std::string describe(const Content& c);

// Reads one text from the start; every failure is thrown as a ReadError.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  // Bytes read so far.
  size_t position() const { return i_; }

  // Faults placed at the current byte, or at the one after it.
  ReadError error(std::string_view message) const { return at(i_, message); }
  ReadError peek_error(std::string_view message) const;
  // Gives an unplaced complaint the current place.
  void place(ReadError& e) const;

  // The next byte that is not white space, without taking it.
  std::optional<char> skip_ws();
  void eat() { ++i_; }
  // Only white space may follow the value.
  void end();

  // Counts one level of nesting while it lives.
  struct Depth {
    TextReader& r;
    explicit Depth(TextReader& reader) : r(reader) {
      if (--r.depth_ == 0) throw r.peek_error(RECURSION_LIMIT);
    }
    ~Depth() { ++r.depth_; }
  };

  // Inside "[": true when another element follows (the reader stands at it);
  // false at "]".
  bool next_element(bool& first);
  // Inside "{": the next member's key, or none at "}".
  std::optional<std::string> next_key(bool& first);
  void parse_colon();
  // The closing "]" or "}" of a container whose members were read.
  void end_seq();
  void end_map();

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

  // Whole values.
  Content parse_any();
  // Skips one value without keeping it; nesting is followed with a stack of
  // its own, so depth is not limited here.
  void skip_value();
  bool parse_bool();
  std::string parse_string_value(std::string_view expected);
  // Absent and null are the same for an optional member.
  std::optional<bool> parse_optional_bool();
  std::optional<std::string> parse_optional_string();
  // The value met where `expected` was wanted, described for the message.
  ReadError invalid_type_here(std::string_view expected);

 private:
  ReadError at(size_t index, std::string_view message) const;
  bool eof() const { return i_ >= s_.size(); }
  char peek_or_null() const { return eof() ? '\0' : s_[i_]; }
  std::optional<char> next();
  void parse_ident(std::string_view rest);
  uint16_t hex_escape();
  void unicode_escape(std::string& out);
  // After the opening quotation mark.
  std::string parse_str();
  // A string skipped unread: escapes are checked for form only.
  void skip_str();
  // `start` is where the number's text begins ("-" included); the first
  // digit is next.
  json::Number parse_number(bool positive, size_t start);
  // A number skipped unread: only its form is checked.
  void skip_number();
  bool parse_null();

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = MAX_DEPTH;
};

}  // namespace orvanite::platform::macos::helper_text
