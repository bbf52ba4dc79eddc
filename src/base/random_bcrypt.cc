/*
 * Fills a string from the system's preferred generator, which needs no provider handle.
 */
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <climits>

#include "base/random.h"

namespace qor {

Result<std::string> randomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The size is checked first, since the cast to ULONG would cut a larger one.
  if (size > ULONG_MAX ||
      ::BCryptGenRandom(nullptr, reinterpret_cast<UCHAR*>(bytes.data()), static_cast<ULONG>(size),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return fail("no random bytes available");
  }
  return bytes;
}

}  // namespace qor
