/*
 * Builds error values and searches the trees their causes form. An error is a handle on a shared
 * immutable node, and the node's address is its identity, so matching a kind compares pointers and
 * never text. Both searches walk depth first, the error itself before its causes, in order.
 */
#include "base/error.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace qor {

// Another Error built with the same text is a different kind; only copies of these objects match
// them.
const Error kNotExist("file does not exist");
const Error kCanceled("context canceled");
const Error kTimeout("i/o timeout");

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, std::nullopt})) {}

Error::Error(std::string message, std::vector<Error> causes)
    : node_(
          std::make_shared<const Node>(Node{std::move(message), std::move(causes), std::nullopt})) {
}

namespace {

// The texts of the errno values that some C runtimes (Windows' msvcrt) do not name, as the POSIX
// systems word them: the network's above all, which Winsock's codes map to.
std::string errnoText(int errnum) {
  struct Named {
    int errnum;
    const char* text;
  };
  static constexpr Named kNamed[] = {
      {ECONNREFUSED, "Connection refused"},
      {ECONNRESET, "Connection reset by peer"},
      {ECONNABORTED, "Software caused connection abort"},
      {ETIMEDOUT, "Connection timed out"},
      {ECANCELED, "Operation canceled"},
      {EADDRINUSE, "Address already in use"},
      {EADDRNOTAVAIL, "Cannot assign requested address"},
      {ENETDOWN, "Network is down"},
      {ENETUNREACH, "Network is unreachable"},
      {EHOSTUNREACH, "No route to host"},
      {ENOTCONN, "Transport endpoint is not connected"},
      {EISCONN, "Transport endpoint is already connected"},
      {EINPROGRESS, "Operation now in progress"},
      {EALREADY, "Operation already in progress"},
      {EWOULDBLOCK, "Resource temporarily unavailable"},
      {EMSGSIZE, "Message too long"},
      {ENOTSOCK, "Socket operation on non-socket"},
      {EAFNOSUPPORT, "Address family not supported by protocol"},
      {EOPNOTSUPP, "Operation not supported"},
  };
  std::string text = std::generic_category().message(errnum);
  // The C runtime's own wording wins; the table is consulted only when that text starts with
  // "Unknown error". A number missing from both keeps the runtime's text.
  if (text.rfind("Unknown error", 0) != 0) return text;
  for (const Named& named : kNamed) {
    if (named.errnum == errnum) return named.text;
  }
  return text;
}

}  // namespace

Error Error::fromErrno(std::string_view context, int errnum) {
  std::string message(context);
  if (!message.empty()) message += ": ";
  message += errnoText(errnum);

  std::vector<Error> causes;
  // For example, context "open a" with ENOENT reads "open a: No such file or directory" and is
  // recognised as kNotExist through this cause.
  if (errnum == ENOENT || errnum == ENOTDIR) causes.push_back(kNotExist);
  if (errnum == ETIMEDOUT) causes.push_back(kTimeout);
  if (errnum == ECANCELED) causes.push_back(kCanceled);

  Error err(std::move(message), std::move(causes));
  // Nodes are const once shared, so the number is set on a fresh copy, which then replaces the
  // node before the error is handed out.
  auto node = std::make_shared<Node>(*err.node_);
  node->errnum = errnum;
  err.node_ = std::move(node);
  return err;
}

bool is(const Error& err, const Error& kind) {
  if (err.sameAs(kind)) return true;
  for (const Error& cause : err.causes()) {
    if (is(cause, kind)) return true;
  }
  return false;
}

// An outer error's own number hides those of its causes.
std::optional<int> sysErrno(const Error& err) {
  if (err.errnum()) return err.errnum();
  for (const Error& cause : err.causes()) {
    if (auto found = sysErrno(cause)) return found;
  }
  return std::nullopt;
}

Error join(std::vector<Error> errors) {
  // A single error is returned as it is, keeping its identity and number instead of gaining a
  // wrapper. An empty list yields an error with an empty message and no causes.
  if (errors.size() == 1) return errors.front();
  std::string message;
  for (const Error& err : errors) {
    if (!message.empty()) message += '\n';
    message += err.message();
  }
  return Error(std::move(message), std::move(errors));
}

Error sysError(std::string_view context) { return Error::fromErrno(context, errno); }

}  // namespace qor
