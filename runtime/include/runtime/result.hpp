#pragma once
// A small Result<T, E>: g++ 12 has no std::expected.
#include <cassert>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvane {

template <class E>
struct Err {
  Err(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T>
struct Ok {
  Ok(T v) : value(std::move(v)) {}
  T value;
};
template <class T>
Ok(T) -> Ok<T>;

struct OkVoid {};
inline OkVoid ok() { return {}; }

// Thrown when a Result is unwrapped on the wrong side.
struct BadResultAccess : std::logic_error {
  using std::logic_error::logic_error;
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Default: a value-initialised success (asio needs default-constructible results).
  template <class U = T, std::enable_if_t<std::is_default_constructible_v<U>, int> = 0>
  Result() : v_(std::in_place_index<0>) {}
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result>,
                                          int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class U>
  Result(Ok<U> o) : v_(std::in_place_index<0>, std::move(o.value)) {}
  template <class G>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  bool is_ok() const noexcept { return has_value(); }
  bool is_err() const noexcept { return !has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { check(true); return std::get<0>(v_); }
  const T& value() const& { check(true); return std::get<0>(v_); }
  T&& value() && { check(true); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { check(false); return std::get<1>(v_); }
  const E& error() const& { check(false); return std::get<1>(v_); }
  E&& error() && { check(false); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  bool operator==(const Result& o) const = default;

 private:
  void check(bool want_value) const {
    if (has_value() != want_value) throw BadResultAccess(want_value ? "Result holds an error" : "Result holds a value");
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(OkVoid) {}
  template <class G>
  Result(Err<G> e) : err_(std::in_place, std::move(e.error)) {}

  bool has_value() const noexcept { return !err_; }
  bool is_ok() const noexcept { return !err_; }
  bool is_err() const noexcept { return err_.has_value(); }
  explicit operator bool() const noexcept { return !err_; }
  void value() const {
    if (err_) throw BadResultAccess("Result holds an error");
  }
  E& error() & { check(); return *err_; }
  const E& error() const& { check(); return *err_; }
  E&& error() && { check(); return std::move(*err_); }

  bool operator==(const Result& o) const = default;

 private:
  void check() const {
    if (!err_) throw BadResultAccess("Result holds a value");
  }
  std::optional<E> err_;
};

}  // namespace morvane
