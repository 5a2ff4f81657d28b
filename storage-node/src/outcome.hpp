#pragma once
// A value or the text of what went wrong with untrusted input. Errors stay values inside the
// node; they become an HTTP status and a JSON error once, where the answer is built.

#include <optional>
#include <string>
#include <utility>

namespace corvane::node {

template <typename T, typename Error = std::string>
class Outcome {
public:
    static Outcome success(T value) { return Outcome(std::move(value), {}); }
    static Outcome failure(Error error) { return Outcome(std::nullopt, std::move(error)); }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    const Error& error() const { return error_; }

private:
    Outcome(std::optional<T> value, Error error) : value_(std::move(value)), error_(std::move(error)) {}
    std::optional<T> value_;
    Error error_;
};

}  // namespace corvane::node
