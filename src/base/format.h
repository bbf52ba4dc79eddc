// printf-style formatting with the placeholders used across the launcher:
//   %d  a decimal integer          %s  a text (an error's message for an error)
//   %v  a value in its usual form  (an error's message; a duration as 1m0s)
//   %q  a text in double quotes with quotes, backslashes and control characters escaped
//   %w  an error's message, keeping that error as a cause of the error being built
//   %%  a percent sign
// A placeholder without a matching argument prints "%!v(MISSING)"; extra arguments are ignored.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace qor {

// One formatting argument. Built implicitly from the supported types.
class FormatArg {
 public:
  template <std::signed_integral T>
  FormatArg(T value) : value_(static_cast<std::int64_t>(value)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T value) : value_(static_cast<std::uint64_t>(value)) {}
  FormatArg(bool value) : value_(std::string_view(value ? "true" : "false")) {}
  FormatArg(const char* value) : value_(std::string_view(value)) {}
  FormatArg(std::string_view value) : value_(value) {}
  FormatArg(const std::string& value) : value_(std::string_view(value)) {}
  FormatArg(const Error& value) : value_(&value) {}
  template <typename Rep, typename Period>
  FormatArg(std::chrono::duration<Rep, Period> value)
      : value_(std::chrono::duration_cast<std::chrono::nanoseconds>(value)) {}

  using Value = std::variant<std::int64_t, std::uint64_t, std::string_view, const Error*,
                             std::chrono::nanoseconds>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

namespace detail {
// Formats and collects the errors named by %w, in order.
std::string formatInto(std::string_view format, const std::vector<FormatArg>& args,
                       std::vector<Error>* wrapped);
}  // namespace detail

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return detail::formatInto(fmt, {FormatArg(args)...}, nullptr);
}

// An error with the formatted message; every %w argument stays recognisable through is().
template <typename... Args>
Error errorf(std::string_view fmt, const Args&... args) {
  std::vector<Error> wrapped;
  std::string message = detail::formatInto(fmt, {FormatArg(args)...}, &wrapped);
  return Error(std::move(message), std::move(wrapped));
}

// The %q form of a text: double quotes, with \" \\ \n \t and friends escaped, other control
// bytes and bytes that are not valid UTF-8 as \xNN.
std::string quote(std::string_view text);

// A duration in the %v form: "1m0s", "1.5s", "250ms", "0s", "1h2m3s".
std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace qor
