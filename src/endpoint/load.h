// The choice between the sealed endpoint text and the development file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "endpoint/endpoint.h"

namespace qor::endpoint {

// The endpoint of this build. A non-empty `sealed` text alone decides: Open(sealed), whose
// error is returned as it is, with no fallback to the file. With an empty `sealed` the
// development file at `devFilePath` is read afresh on every call: a missing file yields
// DefaultEndpoint() as it stands; another read error is returned unchanged; a file that is
// not a JSON record fails with "<devFilePath>: <JSON error>"; otherwise the record is
// normalised. Either way a mirror that is not a valid base URL is left out rather than
// failing the record, with one error for it added to `leftOut` when given (see
// Endpoint::normalizeLeavingOutBadMirrors). Writes nothing; safe to call from any thread.
[[nodiscard]] Result<Endpoint> Load(std::string_view sealed, const std::string& devFilePath,
                                    std::vector<Error>* leftOut = nullptr);

}  // namespace qor::endpoint
