// JSON rules shared by every record: the compact writer, the stored value
// tree, and the readers with their exact error texts.
//
// A record type takes part by specialising RecordTraits (name + field table);
// an enumeration by specialising EnumTraits (its names in declaration order).
// The model records do so in models_json.h: include that to use them.
//
// Float text: the shortest decimal that reads back to the same double. Values
// with 1e-7 <= |x| < 1e21 are written plainly and keep a fraction on whole
// values ("1000.0", "0.0", "-0.0"); outside that range an exponent is used,
// written as "e" followed by the exponent without "+" or leading zeros
// ("1e21", "2.5e-8", "5e-324"). NaN and infinities are written as null.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace orvanite::json {

// ---------------------------------------------------------------------------
// Writer primitives: append to a growing text buffer.

void write_string(std::string& out, std::string_view s);
void write_f64(std::string& out, double v);
void write_u64(std::string& out, uint64_t v);
void write_i64(std::string& out, int64_t v);
void write_bool(std::string& out, bool v);

// The float text used by write_f64 (also for "floating point `<x>`" in
// errors); finite values only.
std::string float_text(double v);

// ---------------------------------------------------------------------------
// Error texts.

// Descriptions of a value that was met, for "invalid type: <found>, ...".
namespace found {
std::string null_value();                     // null
std::string boolean(bool v);                  // boolean `true`
std::string integer(std::string_view digits); // integer `5` (digits as written, "-" included)
std::string integer(uint64_t v);
std::string integer(int64_t v);
std::string floating(double v);               // floating point `1.5`
std::string string(std::string_view s);       // string "abc"
std::string sequence();                       // sequence
std::string map();                            // map
}  // namespace found

std::string describe_found(const nlohmann::json& v);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(size_t n, std::string_view expected);
// "struct <Type> with <m> elements" ("element" when m is 1).
std::string struct_with_elements(std::string_view type, size_t m);
// "invalid length <total>, expected fewer elements in array"
std::string too_many_elements(size_t total);
// "unknown variant `s`, expected ..." with the names in declaration order.
std::string unknown_variant(std::string_view s, const std::string_view* names, size_t count);
template <size_t N>
std::string unknown_variant(std::string_view s, const std::array<std::string_view, N>& names) {
  return unknown_variant(s, names.data(), N);
}

// A fan-id key that is not a number in quotes.
inline constexpr std::string_view KEY_NOT_A_NUMBER =
    "invalid value: expected key to be a number in quotes";
// Text that starts like a number but breaks the JSON number grammar
// ("01", "-", "1.", "1e+").
inline constexpr std::string_view INVALID_NUMBER = "invalid number";
// A number whose magnitude does not fit a double ("1e400").
inline constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
// An enumeration object that does not hold exactly one key.
inline constexpr std::string_view NOT_A_SINGLE_KEY_MAP =
    "invalid value: map, expected map with a single key";

// ---------------------------------------------------------------------------
// Numbers, as a JSON reader classifies them: an integer held unsigned (the
// non-negative ones), an integer held signed (the negative ones, and "-0"),
// or a float (anything with a fraction or an exponent, and integers beyond
// 64 bits).

struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  uint64_t u = 0;  // Unsigned
  int64_t i = 0;   // Signed
  double f = 0.0;  // Float
};

// Scans one JSON number at the start of `text`. On success sets `len` to the
// bytes used (the caller decides what may follow). Fails with INVALID_NUMBER
// or NUMBER_OUT_OF_RANGE.
bool scan_number(std::string_view text, size_t& len, Number& out, std::string& err);

// The number held by a JSON value (which must be a number).
Number number_of(const nlohmann::json& v);

// Converts a read number to a field's type, with the field's error texts.
bool number_to(const Number& n, uint32_t& out, std::string& err);
bool number_to(const Number& n, uint64_t& out, std::string& err);
bool number_to(const Number& n, int32_t& out, std::string& err);
bool number_to(const Number& n, double& out, std::string& err);

// Reads a fan-id map key ("2", not "02", "x", "-1" or "1.5").
bool read_fan_id_key(std::string_view key, uint32_t& out, std::string& err);

// ---------------------------------------------------------------------------
// Record and enumeration tables.

template <class T>
struct RecordTraits;  // static constexpr std::string_view name; static constexpr auto fields;
template <class E>
struct EnumTraits;  // static constexpr std::array<std::string_view, N> names;

// One field of a record: its key, its member, and for a defaulted field the
// value a reader puts in when the key is absent. A std::optional member
// without a fallback is optional (absent reads as absent); any other member
// without a fallback is required.
template <class T, class M>
struct Field {
  using Owner = T;
  using Member = M;
  std::string_view key;
  M T::*member;
  M (*fallback)() = nullptr;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return Field<T, M>{key, member, nullptr};
}
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member,
                            std::type_identity_t<M> (*fallback)()) {
  return Field<T, M>{key, member, fallback};
}

// Fallback builders: &constant<true>, &empty<std::vector<X>>.
template <auto V>
decltype(V) constant() {
  return V;
}
template <class M>
M empty() {
  return M{};
}

template <class T>
concept RecordType = requires { RecordTraits<T>::fields; };
template <class E>
concept EnumType = std::is_enum_v<E> && requires { EnumTraits<E>::names; };

// ---------------------------------------------------------------------------
// Value codecs: one per kind of value.

template <class V, class = void>
struct Codec;

namespace detail {
template <class V>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

template <class Tuple, class F, size_t... I>
constexpr bool all_fields(const Tuple& t, F&& f, std::index_sequence<I...>) {
  return (f(std::integral_constant<size_t, I>{}, std::get<I>(t)) && ...);
}
template <class Tuple, class F>
constexpr bool all_fields(const Tuple& t, F&& f) {
  return all_fields(t, std::forward<F>(f),
                    std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<Tuple>>>{});
}

template <class V>
bool read_number(const nlohmann::json& j, V& out, std::string& err, std::string_view expected) {
  if (!j.is_number()) {
    err = invalid_type(describe_found(j), expected);
    return false;
  }
  return number_to(number_of(j), out, err);
}
}  // namespace detail

template <>
struct Codec<bool> {
  static void write(std::string& out, bool v) { write_bool(out, v); }
  static nlohmann::json to_value(bool v) { return v; }
  static bool read(const nlohmann::json& j, bool& out, std::string& err) {
    if (!j.is_boolean()) {
      err = invalid_type(describe_found(j), "a boolean");
      return false;
    }
    out = j.get<bool>();
    return true;
  }
};

template <>
struct Codec<uint32_t> {
  static void write(std::string& out, uint32_t v) { write_u64(out, v); }
  static nlohmann::json to_value(uint32_t v) { return v; }
  static bool read(const nlohmann::json& j, uint32_t& out, std::string& err) {
    return detail::read_number(j, out, err, "u32");
  }
};

template <>
struct Codec<uint64_t> {
  static void write(std::string& out, uint64_t v) { write_u64(out, v); }
  static nlohmann::json to_value(uint64_t v) { return v; }
  static bool read(const nlohmann::json& j, uint64_t& out, std::string& err) {
    return detail::read_number(j, out, err, "u64");
  }
};

template <>
struct Codec<int32_t> {
  static void write(std::string& out, int32_t v) { write_i64(out, v); }
  static nlohmann::json to_value(int32_t v) { return v; }
  static bool read(const nlohmann::json& j, int32_t& out, std::string& err) {
    return detail::read_number(j, out, err, "i32");
  }
};

template <>
struct Codec<double> {
  static void write(std::string& out, double v) { write_f64(out, v); }
  static nlohmann::json to_value(double v);
  static bool read(const nlohmann::json& j, double& out, std::string& err) {
    return detail::read_number(j, out, err, "f64");
  }
};

template <>
struct Codec<std::string> {
  static void write(std::string& out, const std::string& v) { write_string(out, v); }
  static nlohmann::json to_value(const std::string& v) { return v; }
  static bool read(const nlohmann::json& j, std::string& out, std::string& err) {
    if (!j.is_string()) {
      err = invalid_type(describe_found(j), "a string");
      return false;
    }
    out = j.get_ref<const std::string&>();
    return true;
  }
};

template <class V>
struct Codec<std::optional<V>> {
  static void write(std::string& out, const std::optional<V>& v) {
    if (v)
      Codec<V>::write(out, *v);
    else
      out += "null";
  }
  static nlohmann::json to_value(const std::optional<V>& v) {
    return v ? Codec<V>::to_value(*v) : nlohmann::json(nullptr);
  }
  static bool read(const nlohmann::json& j, std::optional<V>& out, std::string& err) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    V v{};
    if (!Codec<V>::read(j, v, err)) return false;
    out = std::move(v);
    return true;
  }
};

template <class V>
struct Codec<std::vector<V>> {
  static void write(std::string& out, const std::vector<V>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      Codec<V>::write(out, v[i]);
    }
    out += ']';
  }
  static nlohmann::json to_value(const std::vector<V>& v) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& e : v) a.push_back(Codec<V>::to_value(e));
    return a;
  }
  static bool read(const nlohmann::json& j, std::vector<V>& out, std::string& err) {
    if (!j.is_array()) {
      err = invalid_type(describe_found(j), "a sequence");
      return false;
    }
    out.clear();
    out.reserve(j.size());
    for (const auto& e : j) {
      V v{};
      if (!Codec<V>::read(e, v, err)) return false;
      out.push_back(std::move(v));
    }
    return true;
  }
};

// Fan-id maps: keys are decimal ids, written in ascending numeric order.
template <class V>
struct Codec<std::map<uint32_t, V>> {
  static void write(std::string& out, const std::map<uint32_t, V>& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ',';
      first = false;
      out += '"';
      write_u64(out, k);
      out += "\":";
      Codec<V>::write(out, v);
    }
    out += '}';
  }
  static nlohmann::json to_value(const std::map<uint32_t, V>& m) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : m) o[std::to_string(k)] = Codec<V>::to_value(v);
    return o;
  }
  static bool read(const nlohmann::json& j, std::map<uint32_t, V>& out, std::string& err) {
    if (!j.is_object()) {
      err = invalid_type(describe_found(j), "a map");
      return false;
    }
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      uint32_t id = 0;
      if (!read_fan_id_key(it.key(), id, err)) return false;
      V v{};
      if (!Codec<V>::read(it.value(), v, err)) return false;
      out[id] = std::move(v);
    }
    return true;
  }
};

// Text-to-text maps: std::map keeps byte order, which is the written order.
template <>
struct Codec<std::map<std::string, std::string>> {
  using M = std::map<std::string, std::string>;
  static void write(std::string& out, const M& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ',';
      first = false;
      write_string(out, k);
      out += ':';
      write_string(out, v);
    }
    out += '}';
  }
  static nlohmann::json to_value(const M& m) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  }
  static bool read(const nlohmann::json& j, M& out, std::string& err) {
    if (!j.is_object()) {
      err = invalid_type(describe_found(j), "a map");
      return false;
    }
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_string()) {
        err = invalid_type(describe_found(it.value()), "a string");
        return false;
      }
      out.emplace(it.key(), it.value().template get<std::string>());
    }
    return true;
  }
};

// Enumerations travel as their bare names.
template <class E>
struct Codec<E, std::enable_if_t<EnumType<E>>> {
  static constexpr const auto& names = EnumTraits<E>::names;

  static std::string_view name_of(E v) { return names[static_cast<size_t>(v)]; }
  static void write(std::string& out, E v) { write_string(out, name_of(v)); }
  static nlohmann::json to_value(E v) { return std::string(name_of(v)); }

  static bool lookup(std::string_view s, E& out, std::string& err) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) {
        out = static_cast<E>(i);
        return true;
      }
    }
    err = unknown_variant(s, names);
    return false;
  }
  static bool read(const nlohmann::json& j, E& out, std::string& err) {
    if (j.is_string()) return lookup(j.get_ref<const std::string&>(), out, err);
    if (j.is_object()) {
      if (j.size() != 1) {
        err = NOT_A_SINGLE_KEY_MAP;
        return false;
      }
      auto it = j.begin();
      if (!lookup(it.key(), out, err)) return false;
      if (!it.value().is_null()) {
        err = invalid_type(describe_found(it.value()), "unit");
        return false;
      }
      return true;
    }
    err = invalid_type(describe_found(j), "string or map");
    return false;
  }
};

// Records: keyed objects in declaration order; read from objects or arrays.
template <class T>
struct Codec<T, std::enable_if_t<RecordType<T>>> {
  static constexpr const auto& fields = RecordTraits<T>::fields;
  static constexpr size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;

  static std::string expected() { return "struct " + std::string(RecordTraits<T>::name); }

  static void write(std::string& out, const T& v) {
    out += '{';
    detail::all_fields(fields, [&](auto idx, const auto& f) {
      if constexpr (decltype(idx)::value != 0) out += ',';
      // Keys are plain lower camel case: nothing to escape.
      out += '"';
      out += f.key;
      out += "\":";
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      Codec<M>::write(out, v.*(f.member));
      return true;
    });
    out += '}';
  }

  static nlohmann::json to_value(const T& v) {
    nlohmann::json o = nlohmann::json::object();
    detail::all_fields(fields, [&](auto, const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      o[std::string(f.key)] = Codec<M>::to_value(v.*(f.member));
      return true;
    });
    return o;
  }

  static bool read(const nlohmann::json& j, T& out, std::string& err) {
    if (j.is_object()) return read_keyed(j, out, err);
    if (j.is_array()) return read_positional(j, out, err);
    err = invalid_type(describe_found(j), expected());
    return false;
  }

 private:
  template <class F>
  static bool absent(const F& f, T& out) {
    using M = typename F::Member;
    if (f.fallback) {
      out.*(f.member) = f.fallback();
      return true;
    }
    if constexpr (detail::IsOptional<M>::value) {
      (out.*(f.member)).reset();
      return true;
    }
    return false;
  }

  static bool read_keyed(const nlohmann::json& j, T& out, std::string& err) {
    std::array<bool, N> seen{};
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& key = it.key();
      bool failed = false;
      // Stops at the matching field; unknown keys match nothing and are skipped.
      detail::all_fields(fields, [&](auto idx, const auto& f) {
        if (f.key != key) return true;
        seen[decltype(idx)::value] = true;
        using M = typename std::remove_cvref_t<decltype(f)>::Member;
        failed = !Codec<M>::read(it.value(), out.*(f.member), err);
        return false;
      });
      if (failed) return false;
    }
    return detail::all_fields(fields, [&](auto idx, const auto& f) {
      constexpr size_t I = decltype(idx)::value;
      if (seen[I] || absent(f, out)) return true;
      err = missing_field(f.key);
      return false;
    });
  }

  static bool read_positional(const nlohmann::json& j, T& out, std::string& err) {
    const size_t total = j.size();
    bool ok = detail::all_fields(fields, [&](auto idx, const auto& f) {
      constexpr size_t I = decltype(idx)::value;
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      if (I < total) return Codec<M>::read(j[I], out.*(f.member), err);
      // The array ended early: only fields with a fallback may be left out.
      if (f.fallback) {
        out.*(f.member) = f.fallback();
        return true;
      }
      err = invalid_length(I, struct_with_elements(RecordTraits<T>::name, N));
      return false;
    });
    if (!ok) return false;
    if (total > N) {
      err = too_many_elements(total);
      return false;
    }
    return true;
  }
};

// ---------------------------------------------------------------------------
// Public operations.

// Appends the compact JSON of `v` to `out`.
template <class T>
void serialize(std::string& out, const T& v) {
  Codec<T>::write(out, v);
}

template <class T>
std::string to_compact(const T& v) {
  std::string out;
  Codec<T>::write(out, v);
  return out;
}

// The value tree of `v`. nlohmann::json objects are std::map-backed, so every
// object's keys come out in ascending byte order: the settings file's form.
template <class T>
nlohmann::json to_stored(const T& v) {
  return Codec<T>::to_value(v);
}

template <class T>
Result<T> deserialize(const nlohmann::json& j) {
  T out{};
  std::string err;
  if (!Codec<T>::read(j, out, err)) return orvanite::err(std::move(err));
  return out;
}

// ---------------------------------------------------------------------------
// Reading that keeps what it can, for a record stored by an older or newer
// version (or edited by hand): a present key whose value does not read (a
// wrong type, an unknown enumeration name, a number out of range) takes the
// field's default and is listed in `dropped`; every other field keeps its
// stored value. Keyed objects are recovered field by field at every depth.
// The record is still refused as a whole, with the reader's usual text, when
// it is not an object, when a required key is missing at any depth, or when
// a positional array does not read. A field's default is the value of an
// absent key, or for a required field the value in T::default_().

template <class T>
struct Recovered {
  T value;
  std::vector<std::string> dropped;  // "<key path>: <error>", e.g. "tray.metrics: unknown variant ..."
};

namespace detail {

template <class T>
bool read_recovering(const nlohmann::json& j, T& out, std::string& err, const std::string& path,
                     std::vector<std::string>& dropped) {
  if (j.is_array()) return Codec<T>::read(j, out, err);
  if (!j.is_object()) {
    err = invalid_type(describe_found(j), Codec<T>::expected());
    return false;
  }
  const T defaults = T::default_();
  return all_fields(RecordTraits<T>::fields, [&](auto, const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    auto it = j.find(std::string(f.key));
    if (it == j.end()) {
      if (f.fallback) {
        out.*(f.member) = f.fallback();
        return true;
      }
      if constexpr (IsOptional<M>::value) {
        (out.*(f.member)).reset();
        return true;
      }
      err = missing_field(f.key);
      return false;
    }
    const std::string key_path = path + std::string(f.key);
    if constexpr (RecordType<M>) {
      if (it->is_object()) return read_recovering(*it, out.*(f.member), err, key_path + ".", dropped);
    }
    M value{};
    std::string field_err;
    if (Codec<M>::read(*it, value, field_err)) {
      out.*(f.member) = std::move(value);
    } else {
      dropped.push_back(key_path + ": " + field_err);
      out.*(f.member) = f.fallback ? f.fallback() : defaults.*(f.member);
    }
    return true;
  });
}

}  // namespace detail

template <class T>
Result<Recovered<T>> deserialize_recovering(const nlohmann::json& j) {
  Recovered<T> out{T{}, {}};
  std::string err;
  if (!detail::read_recovering(j, out.value, err, "", out.dropped)) return orvanite::err(std::move(err));
  return out;
}

}  // namespace orvanite::json
