// The headless bridge's secret: what a page must show to call the launcher.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qor::shell {

// 32 lower-case hexadecimal digits from 16 random bytes of OpenSSL's generator.
[[nodiscard]] Result<std::string> newToken();

// Compares in time that does not depend on where the texts differ.
[[nodiscard]] bool tokensEqual(std::string_view expected, std::string_view offered);

}  // namespace qor::shell
