// The authenticated cipher of the sealed endpoint text: AES-256 in GCM mode whose key is the
// SHA-256 digest of a 24-byte ASCII label. The key is derived afresh for every cipher and
// lives only inside the system library's key object (OpenSSL's on Linux, CNG's on Windows),
// which wipes it when the cipher goes away.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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
  // The keyed AES-256-GCM of the system's library; each call sets the nonce and direction.
  struct State;
  struct StateFree {
    void operator()(State* state) const;
  };
  using StatePtr = std::unique_ptr<State, StateFree>;

  explicit Aead(StatePtr state) : state_(std::move(state)) {}
  // seal and open once their arguments are known to fit: a 12-byte nonce, sizes within what the
  // system's cipher takes in one call (an int's range), a sealed text no shorter than its tag.
  Result<std::string> sealChecked(std::string_view nonce, std::string_view plaintext);
  Result<std::string> openChecked(std::string_view nonce, std::string_view sealed);
  friend Result<Aead> aead(std::string_view label);

  StatePtr state_;
};

// Whether `label` can key the cipher (24 printable ASCII bytes); fails with aead()'s error.
[[nodiscard]] Status checkLabel(std::string_view label);

// The cipher for `label`, which must be 24 printable ASCII bytes. Fails with an
// "endpoint: ..." error for another label, or when the system cannot build the cipher.
// One Aead serves one thread at a time; build one per call (it is cheap).
[[nodiscard]] Result<Aead> aead(std::string_view label);

}  // namespace qor::endpoint
