// The authenticated cipher of the sealed endpoint text: AES-256 in GCM mode whose key is the
// SHA-256 digest of a 24-byte ASCII label. The key is derived afresh for every cipher and
// lives only inside OpenSSL's context, which wipes it when the cipher goes away.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qor::endpoint {

// The tag did not match: a wrong key, an altered byte, or input shorter than a tag.
extern const Error kAuthFailed;

class Aead {
 public:
  static constexpr std::size_t kLabelSize = 24;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  Aead(Aead&&) noexcept = default;
  Aead& operator=(Aead&&) noexcept = default;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead() = default;

  // Enciphers `plaintext` under the 12-byte `nonce` with no additional data and returns the
  // ciphertext followed by the 16-byte tag. A nonce must never be used twice with one key.
  [[nodiscard]] Result<std::string> seal(std::string_view nonce, std::string_view plaintext);

  // The inverse of seal. Fails with kAuthFailed when authentication fails; nothing of the
  // plaintext is returned then.
  [[nodiscard]] Result<std::string> open(std::string_view nonce, std::string_view sealed);

 private:
  struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const;
  };
  using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

  explicit Aead(Context context) : context_(std::move(context)) {}
  friend Result<Aead> aead(std::string_view label);

  Context context_;  // keyed AES-256-GCM; each call sets the nonce and direction
};

// The cipher for `label`, which must be 24 printable ASCII bytes. Fails with an
// "endpoint: ..." error for another label, or when OpenSSL cannot build the cipher.
// One Aead serves one thread at a time; build one per call (it is cheap).
[[nodiscard]] Result<Aead> aead(std::string_view label);

}  // namespace qor::endpoint
