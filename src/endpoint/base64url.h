// Base64url: the URL- and file-name-safe alphabet of RFC 4648 ("-" and "_"), without "=".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qor::endpoint {

// The unpadded base64url text of `bytes`.
[[nodiscard]] std::string EncodeBase64Url(std::string_view bytes);

// Decodes unpadded base64url. Fails with "illegal base64 data at input byte <n>" naming the
// first byte outside the alphabet ("=" included, so padded text is refused) or, for a text
// whose length leaves one character over (length % 4 == 1), that last character.
[[nodiscard]] Result<std::string> DecodeBase64Url(std::string_view text);

}  // namespace qor::endpoint
