/*
 * Holds the parts of hashing that need no crypto library: the wrappers end in the update and
 * digest of the system's own file.
 */
#include "base/sha256.h"

namespace qor {

void Sha256::update(std::string_view data) { update(data.data(), data.size()); }

std::string Sha256::hexDigest() {
  const auto bytes = digest();
  return toHex(bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  Sha256 hasher;
  hasher.update(data);
  return hasher.digest();
}

std::string toHex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high four bits come first: 0xAF becomes "af".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

}  // namespace qor
