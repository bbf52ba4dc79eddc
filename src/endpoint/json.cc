/*
 * Converts endpoint records to and from JSON text with nlohmann's library. Decoding turns parser
 * exceptions into errors, then recordFrom fills a fresh record through one reader per kind of
 * field. Each reader checks the JSON type before it converts, and leaves the field's default when
 * fieldOf gives nullptr. Port ranges and mirror URLs are not checked here; that is left to
 * normalization.
 */
#include "endpoint/json.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/format.h"

namespace qor::endpoint {
namespace {

using nlohmann::json;

// nlohmann's messages start with an identifier such as "[json.exception.parse_error.101] ";
// the rest is the readable part.
std::string withoutExceptionId(std::string_view what) {
  // "[json.exception.parse_error.101] parse error" becomes "parse error"; text without the closing
  // "] " is returned whole.
  if (what.starts_with('[')) {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The field's value, or nullptr when the key is missing or null (both leave the field unset).
const json* fieldOf(const json& document, const char* key) {
  // The returned pointer refers into `document`, which must outlive its use.
  const auto found = document.find(key);
  if (found == document.end() || found->is_null()) return nullptr;
  return &*found;
}

Status readText(const json& document, const char* key, std::string& out) {
  const json* value = fieldOf(document, key);
  if (value == nullptr) return {};
  if (!value->is_string()) return fail(format("json: %q must be a string", key));
  out = value->get_ref<const std::string&>();
  return {};
}

Status readInteger(const json& document, const char* key, std::int64_t& out) {
  const json* value = fieldOf(document, key);
  if (value == nullptr) return {};
  // The parser stores non-negative integers as unsigned. Without the range check
  // 9223372036854775808 would wrap to a negative number in the cast.
  if (value->is_number_unsigned()) {
    const auto unsignedValue = value->get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(format("json: %q is out of range", key));
    }
    out = static_cast<std::int64_t>(unsignedValue);
    return {};
  }
  // Fractions and exponents are stored as floating point, so 15000.0 is refused here, as is an
  // integer too large for 64 bits.
  if (!value->is_number_integer()) return fail(format("json: %q must be an integer", key));
  out = value->get<std::int64_t>();
  return {};
}

Status readTextList(const json& document, const char* key, std::vector<std::string>& out) {
  const json* value = fieldOf(document, key);
  if (value == nullptr) return {};
  if (!value->is_array()) return fail(format("json: %q must be a list of strings", key));
  // A null item is an error, unlike a null field. Items read before a bad one stay in `out`, but
  // recordFrom then discards the whole record.
  for (const json& item : *value) {
    if (!item.is_string()) return fail(format("json: %q must be a list of strings", key));
    out.push_back(item.get<std::string>());
  }
  return {};
}

Result<Endpoint> recordFrom(const json& document) {
  Endpoint record;
  if (document.is_null()) return record;
  if (!document.is_object()) {
    return fail(format("json: cannot decode %s into an endpoint record", document.type_name()));
  }
  // The braced list runs all five readers, in the order written, before the loop looks at a
  // result. With both "login" and "mirrors" wrong, the error for "login" is returned.
  for (Status field :
       {readText(document, "host", record.Host), readInteger(document, "login", record.LoginPort),
        readInteger(document, "game", record.GamePort), readText(document, "api", record.APIBase),
        readTextList(document, "mirrors", record.Mirrors)}) {
    if (!field) return fail(field.error());
  }
  return record;
}

}  // namespace

Result<Endpoint> DecodeJson(std::string_view text) {
  json document;
  try {
    document = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return fail("json: " + withoutExceptionId(e.what()));
  } catch (const std::exception& e) {
    // Reached by exceptions that are not nlohmann's own, such as std::bad_alloc; their text has no
    // identifier to cut.
    return fail(format("json: %s", e.what()));
  }
  return recordFrom(document);
}

std::string EncodeJson(const Endpoint& record) {
  // Plain json would sort the keys and put "api" first; ordered_json keeps the order written here.
  nlohmann::ordered_json document = {
      {"host", record.Host},
      {"login", record.LoginPort},
      {"game", record.GamePort},
      {"api", record.APIBase},
  };
  // Left out when empty, so that a record without mirrors keeps its exact earlier form.
  if (!record.Mirrors.empty()) document["mirrors"] = record.Mirrors;
  // Replacing bytes that are not UTF-8 keeps dump() from throwing on a hand-built record.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qor::endpoint
