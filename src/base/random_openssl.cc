/*
 * Fills a string through RAND_bytes, whose count is an int, so larger sizes fail before the cast.
 */
#include <openssl/rand.h>

#include <climits>

#include "base/random.h"

namespace qor {

Result<std::string> randomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  if (size > INT_MAX ||
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size)) != 1) {
    return fail("no random bytes available");
  }
  return bytes;
}

}  // namespace qor
