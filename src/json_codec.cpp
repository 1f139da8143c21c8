/*
 * Implements the writer primitives, error texts and number reading declared in the header. Floats
 * go through format_float, which picks fixed or exponent notation by magnitude and trims the
 * exponent spelling that to_chars produces. Strings are escaped in runs, so bytes that need no
 * escape are appended in one piece. Numbers are scanned by scan_number into a Number of one of
 * three kinds. number_to then narrows that Number to a field's type, building its error text from
 * found and invalid_type or invalid_value.
 */
#include "json_codec.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace orvanite::json {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Formats a finite double into buf (64 bytes is ample); returns the length.
size_t format_float(char* buf, double v) {
  constexpr size_t CAP = 64;
  const double a = std::fabs(v);
  // Zero of either sign takes the fixed branch even though its magnitude is below 1e-7.
  if (a == 0.0 || (a >= 1e-7 && a < 1e21)) {
    // to_chars without a precision gives the shortest text that reads back to the same double.
    auto r = std::to_chars(buf, buf + CAP, v, std::chars_format::fixed);
    size_t n = static_cast<size_t>(r.ptr - buf);
    // Fixed output of a whole value has no point, so 1000.0 prints as "1000" and becomes "1000.0",
    // and -0.0 becomes "-0.0".
    if (std::string_view(buf, n).find('.') == std::string_view::npos) {
      buf[n++] = '.';
      buf[n++] = '0';
    }
    return n;
  }
  // to_chars spells exponents like printf ("1e+21", "2.5e-08"); drop the
  // "+" and the padding zeros.
  char tmp[CAP];
  auto r = std::to_chars(tmp, tmp + CAP, v, std::chars_format::scientific);
  std::string_view t(tmp, static_cast<size_t>(r.ptr - tmp));
  size_t e = t.find('e');
  size_t n = 0;
  // Copies the mantissa together with the 'e' itself.
  for (size_t k = 0; k <= e; ++k) buf[n++] = t[k];
  size_t k = e + 1;
  if (t[k] == '+') {
    ++k;
  } else if (t[k] == '-') {
    buf[n++] = '-';
    ++k;
  }
  while (k + 1 < t.size() && t[k] == '0') ++k;
  for (; k < t.size(); ++k) buf[n++] = t[k];
  return n;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class I>
bool unsigned_to(const Number& n, I& out, std::string& err, std::string_view name) {
  // The target's limit widened to 64 bits, so one comparison serves both u32 and u64.
  constexpr uint64_t MAX = std::numeric_limits<I>::max();
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > MAX) break;
      out = static_cast<I>(n.u);
      return true;
    case Number::Kind::Signed:
      if (n.i < 0 || static_cast<uint64_t>(n.i) > MAX) break;
      out = static_cast<I>(n.i);
      return true;
    case Number::Kind::Float:
      err = invalid_type(found::floating(n.f), name);
      return false;
  }
  // Reached only through break, reporting the integer in its own kind: -1 for u32 gives "invalid
  // value: integer `-1`, expected u32".
  err = invalid_value(n.kind == Number::Kind::Unsigned ? found::integer(n.u) : found::integer(n.i),
                      name);
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writer primitives.

void write_string(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // start of the pending run of bytes written unchanged
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      default:
        // Bytes at or above 0x20, UTF-8 sequences included, stay in the pending run and are copied
        // later in one append.
        if (c >= 0x20) continue;
    }
    // Flushes the run before the byte being escaped, then restarts the run just after it.
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      const char u[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void write_f64(std::string& out, double v) {
  // JSON has no NaN or infinity, so these are written as null; float_text spells them out instead
  // for error texts.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  out.append(buf, format_float(buf, v));
}

void write_u64(std::string& out, uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64, as well as the sign and 19 digits of the
  // smallest int64.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

std::string float_text(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  char buf[64];
  return std::string(buf, format_float(buf, v));
}

nlohmann::json Codec<double>::to_value(double v) {
  // Non-finite values become null in the value tree, matching write_f64.
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// ---------------------------------------------------------------------------
// Error texts.

namespace found {
std::string null_value() { return "null"; }
std::string boolean(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string integer(std::string_view digits) {
  return "integer `" + std::string(digits) + "`";
}
std::string integer(uint64_t v) { return integer(std::to_string(v)); }
std::string integer(int64_t v) { return integer(std::to_string(v)); }
std::string floating(double v) { return "floating point `" + float_text(v) + "`"; }
std::string string(std::string_view s) { return "string \"" + std::string(s) + "\""; }
std::string sequence() { return "sequence"; }
std::string map() { return "map"; }
}  // namespace found

std::string describe_found(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return found::null_value();
    case T::boolean: return found::boolean(v.get<bool>());
    case T::number_integer: return found::integer(v.get<int64_t>());
    case T::number_unsigned: return found::integer(v.get<uint64_t>());
    case T::number_float: return found::floating(v.get<double>());
    case T::string: return found::string(v.get_ref<const std::string&>());
    case T::array: return found::sequence();
    case T::object: return found::map();
    case T::binary: return "byte array";
    case T::discarded: break;
  }
  // Discarded values, and any type the switch does not return for, are described as null.
  return found::null_value();
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string struct_with_elements(std::string_view type, size_t m) {
  // With m = 3 this gives "struct T with 3 elements"; with m = 1 it gives "struct T with 1
  // element".
  return "struct " + std::string(type) + " with " + std::to_string(m) +
         (m == 1 ? " element" : " elements");
}

std::string too_many_elements(size_t total) {
  return invalid_length(total, "fewer elements in array");
}

std::string unknown_variant(std::string_view s, const std::string_view* names, size_t count) {
  std::string out = "unknown variant `" + std::string(s) + "`, ";
  // The wording follows the count: no names, one name, "`a` or `b`", or a comma list once there
  // are three or more names.
  if (count == 0) return out + "there are no variants";
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (count == 1) return out + "expected " + quoted(names[0]);
  if (count == 2) return out + "expected " + quoted(names[0]) + " or " + quoted(names[1]);
  out += "expected one of ";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Numbers.

bool scan_number(std::string_view text, size_t& len, Number& out, std::string& err) {
  const size_t n = text.size();
  size_t i = 0;
  const bool neg = i < n && text[i] == '-';
  if (neg) ++i;
  auto digits = [&] {
    while (i < n && is_digit(text[i])) ++i;
  };
  auto fail = [&] {
    err = INVALID_NUMBER;
    return false;
  };
  // A digit must follow the optional sign, so "-" and "-x" fail.
  if (i >= n || !is_digit(text[i])) return fail();
  // A leading 0 ends the integer part: "0.5" goes on to the fraction, while "01" fails.
  if (text[i] == '0') {
    ++i;
    if (i < n && is_digit(text[i])) return fail();  // leading zero
  } else {
    digits();
  }
  bool is_float = false;
  if (i < n && text[i] == '.') {
    ++i;
    // A point needs a digit after it, so "1." fails.
    if (i >= n || !is_digit(text[i])) return fail();
    digits();
    is_float = true;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    // The exponent needs a digit after its optional sign, so "1e+" fails.
    if (i >= n || !is_digit(text[i])) return fail();
    digits();
    is_float = true;
  }
  // len stops at the first byte outside the grammar: "12x" scans with len 2, and the caller
  // decides whether the rest may follow.
  len = i;
  const char* first = text.data();
  const char* last = text.data() + i;
  if (!is_float) {
    // Integers that do not fit 64 bits are read as floats, like any JSON reader.
    if (neg) {
      // A leading '-' always gives Signed, so "-0" reads as Signed zero.
      int64_t v = 0;
      // Past int64's limits from_chars fails, as for "-9223372036854775809", and the text falls
      // through to the double read.
      if (std::from_chars(first, last, v).ec == std::errc()) {
        out = Number{Number::Kind::Signed, 0, v, 0.0};
        return true;
      }
    } else {
      uint64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        out = Number{Number::Kind::Unsigned, v, 0, 0.0};
        return true;
      }
    }
  }
  double d = 0.0;
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as (signed) zero; overflow has no double.
    const std::string copy(first, last);
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) {
      err = NUMBER_OUT_OF_RANGE;
      return false;
    }
  }
  out = Number{Number::Kind::Float, 0, 0, d};
  return true;
}

Number number_of(const nlohmann::json& v) {
  // Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned
  // values.
  if (v.is_number_unsigned()) return Number{Number::Kind::Unsigned, v.get<uint64_t>(), 0, 0.0};
  if (v.is_number_integer()) return Number{Number::Kind::Signed, 0, v.get<int64_t>(), 0.0};
  return Number{Number::Kind::Float, 0, 0, v.get<double>()};
}

bool number_to(const Number& n, uint32_t& out, std::string& err) {
  return unsigned_to(n, out, err, "u32");
}

bool number_to(const Number& n, uint64_t& out, std::string& err) {
  return unsigned_to(n, out, err, "u64");
}

bool number_to(const Number& n, int32_t& out, std::string& err) {
  constexpr int64_t MIN = std::numeric_limits<int32_t>::min();
  constexpr int64_t MAX = std::numeric_limits<int32_t>::max();
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // Unsigned values above 2147483647 fail with invalid_value; floats, even whole ones like
      // 1.0, fail with invalid_type below.
      if (n.u > static_cast<uint64_t>(MAX)) {
        err = invalid_value(found::integer(n.u), "i32");
        return false;
      }
      out = static_cast<int32_t>(n.u);
      return true;
    case Number::Kind::Signed:
      if (n.i < MIN || n.i > MAX) {
        err = invalid_value(found::integer(n.i), "i32");
        return false;
      }
      out = static_cast<int32_t>(n.i);
      return true;
    case Number::Kind::Float:
      break;
  }
  err = invalid_type(found::floating(n.f), "i32");
  return false;
}

bool number_to(const Number& n, double& out, std::string&) {
  switch (n.kind) {
    // Every kind converts; integers beyond 2^53 may round to the nearest double.
    case Number::Kind::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Kind::Signed: out = static_cast<double>(n.i); break;
    case Number::Kind::Float: out = n.f; break;
  }
  return true;
}

bool read_fan_id_key(std::string_view key, uint32_t& out, std::string& err) {
  // The first-byte check gives KEY_NOT_A_NUMBER for keys such as "x" or " 2", which scan_number
  // would report as INVALID_NUMBER.
  if (key.empty() || !(is_digit(key[0]) || key[0] == '-')) {
    err = KEY_NOT_A_NUMBER;
    return false;
  }
  Number n;
  size_t len = 0;
  if (!scan_number(key, len, n, err)) return false;
  // Anything after the number, as in "2x", makes the whole key invalid.
  if (len != key.size()) {
    err = KEY_NOT_A_NUMBER;
    return false;
  }
  // "-1" and "1.5" scan whole but fail the u32 conversion, with invalid_value and invalid_type
  // texts; "02" has already failed as an invalid number.
  return number_to(n, out, err);
}

}  // namespace orvanite::json
