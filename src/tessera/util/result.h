// Errors are values: a Result holds either a success value or an error (by default the user-facing
// message text). No exception crosses a module boundary.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessera::util {

template <class E = std::string>
struct Err {
  // Implicit, as an aggregate's would be (clang before 16 has none).
  Err(E e) : error(std::move(e)) {}
  E error;
};

template <class E>
Err(E) -> Err<E>;
Err(const char*)->Err<std::string>;

// Shorthand for a failed result carrying a message text.
inline Err<std::string> fail(std::string message) { return Err<std::string>{std::move(message)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  // Implicit by design: a value converts to its success.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  // Implicit by design: a failure converts to the result.
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// A result with no success value.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  // Implicit by design: a failure converts to the result.
  Result(Err<F> e) : failed_(true), error_(E(std::move(e.error))) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  bool failed_ = false;
  E error_{};
};

using Status = Result<void>;

}  // namespace tessera::util
