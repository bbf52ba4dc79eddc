// Reading JSON the way the launcher's peers expect: the first value of a body, member names
// matched without regard to letter case, null or missing members left at their zero values,
// and a clear message for a member of the wrong type.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qor::json {

using Value = nlohmann::json;

// Parses the first JSON value of `text`; anything after it is not looked at.
[[nodiscard]] Result<Value> parseFirst(std::string_view text);

// Parses `text` as exactly one JSON value.
[[nodiscard]] Result<Value> parseWhole(std::string_view text);

// ASCII case-insensitive equality of member names.
bool sameName(std::string_view a, std::string_view b);

// Each reads `value` (named `name` in messages) into `out`; null leaves `out` unchanged.
[[nodiscard]] Status read(const Value& value, std::string_view name, std::string& out);
[[nodiscard]] Status read(const Value& value, std::string_view name, std::int64_t& out);
[[nodiscard]] Status read(const Value& value, std::string_view name, double& out);
[[nodiscard]] Status read(const Value& value, std::string_view name, bool& out);

// A JSON text for `text`; bytes that are not valid UTF-8 become U+FFFD.
std::string quoted(std::string_view text);

// The compact text of `value`; bytes that are not valid UTF-8 become U+FFFD.
std::string dump(const nlohmann::ordered_json& value);

// A number in its shortest exact form: an integral value as an integer (2, not 2.0).
nlohmann::ordered_json number(double value);

}  // namespace qor::json
