/*
 * Draws random session keys and remembers them in a mutex-guarded set for later membership checks.
 */
#include "issued_keys.h"

#include <openssl/rand.h>

#include <vector>

#include "base/sha256.h"

namespace qor::devserver {

Result<std::string> IssuedKeys::issue(std::size_t digits) {
  // Rounds up for odd counts: 5 digits take 3 bytes, whose 6 hex digits are cut back to 5.
  std::vector<unsigned char> bytes((digits + 1) / 2);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail("session: no random bytes for a key");
  }
  std::string key = toHex(bytes.data(), bytes.size());
  key.resize(digits);
  std::lock_guard lock(mu_);
  keys_.insert(key);
  return key;
}

bool IssuedKeys::contains(std::string_view key) const {
  std::lock_guard lock(mu_);
  // The set's transparent comparator lets a string_view be looked up without building a string.
  return keys_.find(key) != keys_.end();
}

}  // namespace qor::devserver
