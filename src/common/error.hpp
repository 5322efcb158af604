// Error values and results.
//
// Every operation that can fail returns a Result<T>: a value or an Error. An
// Error carries the text shown to the user or logged, an optional cause whose
// text is already part of that message (a wrap), and the std::error_code of
// the lowest failure, so that callers can classify time-outs, ends of stream,
// resets and the like by class instead of by message text.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace vexa {

class Error {
 public:
  // A plain error with the given text and, optionally, the code behind it.
  explicit Error(std::string message, std::error_code code = {})
      : message_(std::move(message)), code_(code) {}

  // An error whose text is the code's own message.
  static Error fromCode(std::error_code code) { return Error(code.message(), code); }

  // Wraps `cause`: the new text is `message` (which already quotes the cause,
  // as "failed to acquire lock: <cause>" does); the cause and its code stay
  // reachable.
  static Error wrap(std::string message, const Error& cause) {
    Error e(std::move(message), cause.code_);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // The common wrap "<context>: <cause text>".
  static Error wrapWithContext(std::string_view context, const Error& cause) {
    return wrap(fmt::format("{}: {}", context, cause.message()), cause);
  }

  const std::string& message() const { return message_; }
  std::error_code code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// A value of type T, or the Error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace vexa

// "{}" of an Error prints its message, as "%v" does in the log formats.
template <>
struct fmt::formatter<vexa::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const vexa::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
