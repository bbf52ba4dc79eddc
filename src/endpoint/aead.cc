#include "endpoint/aead.h"

#include <climits>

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

// Both systems' ciphers take a length as an int and a tag at the end; what does not fit is
// refused here, once, before either sees it.
Result<std::string> Aead::seal(std::string_view nonce, std::string_view plaintext) {
  if (nonce.size() != kNonceSize) return fail("endpoint: nonce must be 12 bytes");
  if (plaintext.size() > INT_MAX - kTagSize) return fail("endpoint: plaintext too long");
  return sealChecked(nonce, plaintext);
}

Result<std::string> Aead::open(std::string_view nonce, std::string_view sealed) {
  if (nonce.size() != kNonceSize) return fail("endpoint: nonce must be 12 bytes");
  if (sealed.size() < kTagSize || sealed.size() > INT_MAX) return fail(kAuthFailed);
  return openChecked(nonce, sealed);
}

}  // namespace qor::endpoint
