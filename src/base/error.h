// Errors as values.
//
// An Error is an immutable message with optional causes. Copies share identity, so a
// sentinel Error declared once (a "kind") can be recognised anywhere by is(err, kind),
// however deeply it has been wrapped. Wrapping happens through errorf's "%w" (see
// format.h); "%v" only copies a message and drops the identity.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

class Error {
 public:
  // A new error with its own identity and no cause.
  explicit Error(std::string message);

  // A new error whose message is `message` and which keeps `causes` recognisable.
  Error(std::string message, std::vector<Error> causes);

  const std::string& message() const { return node_->message; }

  // The system error number this error was built from (sysError), if any. Only this
  // error itself is looked at; use sysErrno() to search the causes too.
  std::optional<int> errnum() const { return node_->errnum; }

  const std::vector<Error>& causes() const { return node_->causes; }

  // Same identity: the same sentinel or a copy of the same error.
  bool sameAs(const Error& other) const { return node_ == other.node_; }

  // Builds an error for a failed system call: "<context>: <strerror>" carrying errnum.
  // ENOENT and ENOTDIR are recognisable as kNotExist, ETIMEDOUT as kTimeout.
  static Error fromErrno(std::string_view context, int errnum);

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::optional<int> errnum;
  };
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but may fail.
using Status = Result<void>;

// True when `err` is `kind` or wraps it at any depth.
[[nodiscard]] bool is(const Error& err, const Error& kind);

// The first system error number found in `err` or its causes.
[[nodiscard]] std::optional<int> sysErrno(const Error& err);

// Several errors as one: the messages joined by "\n", every one of them recognisable.
[[nodiscard]] Error join(std::vector<Error> errors);

// Shorthand for the failing side of a Result.
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// Kinds shared by every layer.
extern const Error kNotExist;  // a file or folder does not exist
extern const Error kCanceled;  // the operation was cancelled through its stop token
extern const Error kTimeout;   // a deadline or time-out passed

// errno-style helper: Error::fromErrno with the current errno.
[[nodiscard]] Error sysError(std::string_view context);

}  // namespace qor
