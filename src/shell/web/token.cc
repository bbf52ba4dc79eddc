/*
 * Makes the bridge token from OpenSSL's random generator and compares offered tokens with it.
 */
#include "shell/web/token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

namespace qor::shell {

Result<std::string> newToken() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail("cannot draw the bridge token from the random generator");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    // High half first, so the byte 0x3a becomes "3a" and leading zeros are kept.
    token.push_back(kDigits[byte >> 4]);
    token.push_back(kDigits[byte & 0xf]);
  }
  return token;
}

// An empty expected text matches nothing, not even another empty one. Equal lengths are required
// before CRYPTO_memcmp, which reads that many bytes from both.
bool tokensEqual(std::string_view expected, std::string_view offered) {
  // The length is no secret (the token's form is public); the digits are.
  if (expected.size() != offered.size() || expected.empty()) return false;
  return CRYPTO_memcmp(expected.data(), offered.data(), expected.size()) == 0;
}

}  // namespace qor::shell
