#include "endpoint/aead.h"

#include "base/format.h"

namespace qor::endpoint {

const Error kAuthFailed("cipher: message authentication failed");

Status checkLabel(std::string_view label) {
  bool printable = label.size() == Aead::kLabelSize;
  for (const char c : label) printable = printable && c >= ' ' && c <= '~';
  if (!printable) {
    return fail(format("endpoint: label must be %d printable ASCII bytes", Aead::kLabelSize));
  }
  return {};
}

}  // namespace qor::endpoint
