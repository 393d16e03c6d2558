/*
 * Holds either a success value or an error, and callers test has_value() before reading one side.
 * An error travels through fail() into unexpected, whose distinct type selects the error
 * constructor. The void form has no value to keep, so it stores just an optional error.
 */
#pragma once
// A small result<T, E>: the value of an operation or the error it failed with.
// Member names follow std::expected so a later switch is a rename.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tollmark {

template <class E>
struct unexpected {
  E error;
};

// fail(e) builds the error side, like std::unexpected(e).
template <class E>
unexpected<std::decay_t<E>> fail(E&& e) {
  // decay_t strips references, so an lvalue error is copied in rather than referred to.
  return {std::forward<E>(e)};
}

template <class T, class E>
class result {
 public:
  using value_type = T;
  using error_type = E;

  // Alternatives are picked by index, not type, so T and E may be the same type.
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&>, int> = 0>
  result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  result(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // With NDEBUG the assert vanishes, and std::get throws std::bad_variant_access on the wrong
  // side.
  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // No error means success, so `return {};` reports it.
  result() = default;
  template <class G>
  result(unexpected<G> u) : err_(std::in_place, std::move(u.error)) {}

  bool has_value() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { assert(has_value()); }
  // Call only after has_value() returned false: dereferencing an empty optional is undefined
  // behaviour.
  E& error() & { return *err_; }
  const E& error() const& { return *err_; }
  E&& error() && { return std::move(*err_); }

 private:
  std::optional<E> err_;
};

}  // namespace tollmark
