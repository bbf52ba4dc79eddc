// The sealed endpoint text: unpadded base64url of a 12-byte nonce followed by the
// AES-256-GCM output (ciphertext, then the 16-byte tag) of the record's JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "endpoint/endpoint.h"

namespace qor::endpoint {

// Opens a sealed text with the key of `label` and normalises the record inside it, leaving out
// any mirror that is not a valid base URL (see Endpoint::normalizeLeavingOutBadMirrors; one
// error per mirror left out is added to `leftOut` when given).
// Fails with "endpoint: <decoder error>" for text that is not unpadded base64url,
// "endpoint: blob too short" below 12 decoded bytes, "endpoint: invalid blob" when
// authentication fails, "endpoint: <JSON error>" for a plaintext that is not a record,
// or the error of normalization; a label that cannot build the cipher fails with aead()'s
// error. Safe to call from any thread.
[[nodiscard]] Result<Endpoint> Open(std::string_view sealed, std::string_view label,
                                    std::vector<Error>* leftOut = nullptr);

// Open with the build's label (qor::build::kEndpointLabel).
[[nodiscard]] Result<Endpoint> Open(std::string_view sealed, std::vector<Error>* leftOut = nullptr);

// Normalises `record` and seals it under `label` with a fresh random nonce, so that whatever
// it returns opens with the same label. Fails with normalize()'s error, aead()'s error, or
// an "endpoint: ..." error when no random nonce can be drawn.
[[nodiscard]] Result<std::string> Seal(const Endpoint& record, std::string_view label);

}  // namespace qor::endpoint
