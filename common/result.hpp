#pragma once
// A value or the error that kept it from being made: the shape of every fallible call in
// the shell and the node. The interface is that of std::expected (value, error,
// has_value, operator bool, *, ->, value_or, unexpected), so that the code reads the same
// once every compiler in use offers it in C++20 mode.

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace corvane {

// Thrown by value() when there is none; reading a value that is not there is a bug.
class BadResultAccess : public std::logic_error {
 public:
  BadResultAccess() : std::logic_error("result holds an error, not a value") {}
};

// The error side of a result, as a value of its own: `return unexpected("text");`.
template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}
// A string literal makes a std::string error.
inline Unexpected<std::string> unexpected(const char* error) { return Unexpected<std::string>(error); }

template <typename T>
inline constexpr bool kIsUnexpected = false;
template <typename E>
inline constexpr bool kIsUnexpected<Unexpected<E>> = true;

template <typename T, typename E = std::string>
class Result {
 public:
  using value_type = T;
  using error_type = E;

  template <typename U = T, typename = std::enable_if_t<
                                std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                !kIsUnexpected<std::decay_t<U>> && !std::is_same_v<std::decay_t<U>, std::in_place_t>>>
  Result(U&& value) : value_(std::in_place, std::forward<U>(value)) {}  // NOLINT: implicit like std::expected
  template <typename G, typename = std::enable_if_t<std::is_constructible_v<E, const G&>>>
  Result(const Unexpected<G>& error) : error_(error.error()) {}  // NOLINT
  template <typename G, typename = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Unexpected<G>&& error) : error_(std::move(error).error()) {}  // NOLINT
  template <typename... Args>
  explicit Result(std::in_place_t, Args&&... args) : value_(std::in_place, std::forward<Args>(args)...) {}

  bool has_value() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return checked(*this); }
  const T& value() const& { return checked(*this); }
  T&& value() && { return std::move(checked(*this)); }

  // Meaningful only on a result that holds an error.
  const E& error() const& { return error_; }
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

  // Only on a result that holds a value.
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  T value_or(U&& fallback) && {
    return has_value() ? std::move(*value_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  template <typename Self>
  static auto& checked(Self& self) {
    if (!self.has_value()) throw BadResultAccess();
    return *self.value_;
  }

  // An optional and a plain error rather than a variant: far less template machinery in
  // every translation unit that names a result (and in the debug information).
  std::optional<T> value_;
  E error_{};
};

// A call that gives nothing back but may fail.
template <typename E>
class Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <typename G, typename = std::enable_if_t<std::is_constructible_v<E, const G&>>>
  Result(const Unexpected<G>& error) : error_(error.error()), failed_(true) {}  // NOLINT
  template <typename G, typename = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Unexpected<G>&& error) : error_(std::move(error).error()), failed_(true) {}  // NOLINT

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (failed_) throw BadResultAccess();
  }
  void operator*() const noexcept {}
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace corvane
