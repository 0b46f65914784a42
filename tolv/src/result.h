// Result<T, E>: a value or an error, the return type of every operation that can fail.
// Shared by the engine and the node (std::expected is not available on every toolchain we build with).
#pragma once

#include <new>
#include <type_traits>
#include <utility>
#include <variant>

#include "tolv/src/fatal.h"

namespace tolv {

// Wraps an error so that Result<T, E> can be built from it even when T and E are the same type.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                          !std::is_same_v<std::decay_t<U>, T>,
                                      int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // The value built in place from `args`.
  template <class... A>
  explicit Result(std::in_place_t, A&&... args) : v_(std::in_place_index<0>, std::forward<A>(args)...) {}
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Err<G>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  template <class G, std::enable_if_t<std::is_constructible_v<E, const G&>, int> = 0>
  Result(const Err<G>& e) : v_(std::in_place_index<1>, e.error) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Requires: ok().
  T& value() & {
    check(true);
    return std::get<0>(v_);
  }
  const T& value() const& {
    check(true);
    return std::get<0>(v_);
  }
  T&& value() && {
    check(true);
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Requires: !ok().
  E& error() & {
    check(false);
    return std::get<1>(v_);
  }
  const E& error() const& {
    check(false);
    return std::get<1>(v_);
  }
  E&& error() && {
    check(false);
    return std::get<1>(std::move(v_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check(bool want_value) const {
    if (ok() != want_value)
      fatal(want_value ? "Result: value taken from an error" : "Result: error taken from a value");
  }
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Err<G>&& e) : has_error_(true), error_(std::move(e.error)) {}
  template <class G, std::enable_if_t<std::is_constructible_v<E, const G&>, int> = 0>
  Result(const Err<G>& e) : has_error_(true), error_(e.error) {}

  bool ok() const { return !has_error_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (has_error_) fatal("Result: value taken from an error");
  }

  // Requires: !ok().
  E& error() & {
    check_error();
    return error_;
  }
  const E& error() const& {
    check_error();
    return error_;
  }
  E&& error() && {
    check_error();
    return std::move(error_);
  }

 private:
  void check_error() const {
    if (!has_error_) fatal("Result: error taken from a value");
  }
  bool has_error_ = false;
  E error_{};
};

}  // namespace tolv

// Returns the error of `expr` from the enclosing function (converting it to that function's error type).
#define TOLV_TRY(expr)                                                                   \
  do {                                                                                   \
    auto tolv_try_result_ = (expr);                                                      \
    if (!tolv_try_result_.ok()) return ::tolv::Err{std::move(tolv_try_result_).error()}; \
  } while (0)

#define TOLV_CONCAT_INNER_(a, b) a##b
#define TOLV_CONCAT_(a, b) TOLV_CONCAT_INNER_(a, b)

// `TOLV_TRY_ASSIGN(auto x, f());` declares x from the value of f() or returns its error.
#define TOLV_TRY_ASSIGN(decl, expr) TOLV_TRY_ASSIGN_IMPL_(TOLV_CONCAT_(tolv_try_tmp_, __LINE__), decl, expr)
#define TOLV_TRY_ASSIGN_IMPL_(tmp, decl, expr)               \
  auto tmp = (expr);                                         \
  if (!tmp.ok()) return ::tolv::Err{std::move(tmp).error()}; \
  decl = std::move(tmp).value()
