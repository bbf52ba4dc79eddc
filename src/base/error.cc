#include "base/error.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace qor {

const Error kNotExist("file does not exist");
const Error kCanceled("context canceled");
const Error kTimeout("i/o timeout");

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, std::nullopt})) {}

Error::Error(std::string message, std::vector<Error> causes)
    : node_(
          std::make_shared<const Node>(Node{std::move(message), std::move(causes), std::nullopt})) {
}

Error Error::fromErrno(std::string_view context, int errnum) {
  std::string message(context);
  if (!message.empty()) message += ": ";
  message += std::generic_category().message(errnum);

  std::vector<Error> causes;
  if (errnum == ENOENT || errnum == ENOTDIR) causes.push_back(kNotExist);
  if (errnum == ETIMEDOUT) causes.push_back(kTimeout);
  if (errnum == ECANCELED) causes.push_back(kCanceled);

  Error err(std::move(message), std::move(causes));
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

std::optional<int> sysErrno(const Error& err) {
  if (err.errnum()) return err.errnum();
  for (const Error& cause : err.causes()) {
    if (auto found = sysErrno(cause)) return found;
  }
  return std::nullopt;
}

Error join(std::vector<Error> errors) {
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
