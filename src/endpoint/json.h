// The JSON form of an Endpoint, shared by the development file, the sealed plaintext and
// the sealing tool: {"host": text, "login": integer, "game": integer, "api": text}.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "endpoint/endpoint.h"

namespace qor::endpoint {

// Decodes one JSON document into a fresh record, without normalising it. Unknown keys are
// ignored; a missing key (or a null value) leaves its field empty or zero; the document
// `null` is an empty record. Fails with a "json: ..." error on malformed JSON, a document
// that is not an object, or a field of the wrong type (`json: "login" must be an integer`).
[[nodiscard]] Result<Endpoint> DecodeJson(std::string_view text);

// The record as one line of JSON with the keys in the order host, login, game, api.
[[nodiscard]] std::string EncodeJson(const Endpoint& record);

}  // namespace qor::endpoint
