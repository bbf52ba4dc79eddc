// Release signatures: Ed25519 over a manifest file's exact bytes, through OpenSSL. Keys and
// signatures travel as standard base64 (with padding): the public key is 32 bytes, a
// signature 64. The operator signs with a private key kept in a PEM file; the launcher checks
// with the public key built into it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qor::patcher {

// A signature that is not base64 of 64 bytes, or that the key does not confirm for the bytes.
extern const Error ErrSignatureMismatch;

// The public key releases are checked against.
class ReleasePublicKey {
 public:
  // Reads base64 of 32 bytes. Fails with "release key: …" for anything else.
  [[nodiscard]] static Result<ReleasePublicKey> parse(std::string_view base64);

  // Succeeds when `signatureBase64` (surrounding blanks and line ends ignored) is this key's
  // signature of exactly `message`; fails with ErrSignatureMismatch otherwise.
  [[nodiscard]] Status verify(std::string_view message, std::string_view signatureBase64) const;

 private:
  explicit ReleasePublicKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, 32> bytes_;
};

// Makes a new Ed25519 private key and writes it to `path` as PEM (PKCS #8), readable and
// writable by its owner only. Never replaces anything: an existing `path` fails with
// "<path>: File exists". Returns the base64 public key.
[[nodiscard]] Result<std::string> createSigningKey(const std::string& path);

// The base64 signature of exactly `message` by the private key in the PEM file `path`. Fails
// when the file cannot be read or holds no Ed25519 private key.
[[nodiscard]] Result<std::string> signWithKeyFile(const std::string& path,
                                                  std::string_view message);

// Standard base64 with padding, and its reverse. Decoding refuses anything but complete
// groups of the standard alphabet with correct padding; blanks and line ends are not skipped.
std::string encodeBase64(std::string_view bytes);
[[nodiscard]] Result<std::string> decodeBase64(std::string_view text);

}  // namespace qor::patcher
