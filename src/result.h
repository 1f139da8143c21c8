// A value or a plain error text: the result of every operation that can fail.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvanite {

struct Error {
  std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  // The value is stored at index 0, and ok() tells the two cases apart by index alone.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Anything a T is made from implicitly.
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, T> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result> && std::is_convertible_v<U &&, T>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  // Only the message is stored, at index 1. A Result built from an Error with an empty message
  // still reports !ok().
  Result(Error e) : v_(std::in_place_index<1>, std::move(e.message)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // value() and operator* use std::get<0>, which throws std::bad_variant_access when the Result
  // holds an error, so check ok() first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // This throws std::bad_variant_access when the Result holds a value.
  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};

// Success without a value.
struct Unit {
  bool operator==(const Unit&) const = default;
};
using Status = Result<Unit>;
inline Status ok_status() { return Status(Unit{}); }

}  // namespace orvanite
