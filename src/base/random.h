// Random bytes for keys, nonces and tokens, from the system's cryptographic generator: OpenSSL's
// on Linux, CNG's (BCrypt) on Windows.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace qor {

// `size` random bytes. Fails only when the generator cannot serve them.
[[nodiscard]] Result<std::string> randomBytes(std::size_t size);

}  // namespace qor
