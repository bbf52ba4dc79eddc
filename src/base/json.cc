/*
 * Wraps nlohmann's parser and writer so that malformed text comes back as a failed result instead
 * of an exception. A caller parses a body first, then passes member values to the read overloads,
 * which check the type before converting and leave the output untouched on failure. Writing
 * replaces invalid UTF-8 instead of throwing.
 */
#include "base/json.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

#include "base/format.h"

namespace qor::json {
namespace {

// nlohmann's messages start with a tag such as "[json.exception.parse_error.101] ".
std::string withoutTag(const char* what) {
  std::string message(what);
  if (message.starts_with("[json.exception.")) {
    if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
  }
  return "json: " + message;
}

}  // namespace

Result<Value> parseFirst(std::string_view text) {
  std::istringstream stream{std::string(text)};
  Value value;
  try {
    // The stream operator stops after one value, so "1 2" gives 1; Value::parse in parseWhole
    // refuses the same text.
    stream >> value;
  } catch (const nlohmann::json::exception& e) {
    return fail(withoutTag(e.what()));
  }
  return value;
}

Result<Value> parseWhole(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(withoutTag(e.what()));
  }
}

bool sameName(std::string_view a, std::string_view b) {
  // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF,
  // which bytes above 127 would be where char is signed.
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

Status read(const Value& value, std::string_view name, std::string& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return fail(format("json: %q must be a string", name));
  out = value.get<std::string>();
  return {};
}

Status read(const Value& value, std::string_view name, std::int64_t& out) {
  if (value.is_null()) return {};
  if (!value.is_number_integer()) return fail(format("json: %q must be an integer", name));
  // Positive integers are parsed as unsigned, so 9223372036854775808 gets this far and would turn
  // negative in the conversion below.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) {
    return fail(format("json: %q is out of range", name));
  }
  out = value.get<std::int64_t>();
  return {};
}

Status read(const Value& value, std::string_view name, double& out) {
  if (value.is_null()) return {};
  if (!value.is_number()) return fail(format("json: %q must be a number", name));
  out = value.get<double>();
  return {};
}

Status read(const Value& value, std::string_view name, bool& out) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return fail(format("json: %q must be a boolean", name));
  out = value.get<bool>();
  return {};
}

std::string quoted(std::string_view text) {
  return Value(std::string(text)).dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json number(double value) {
  // Below 9.0e15, under 2^53, a double holds integers exactly, so the cast loses nothing: 2.0
  // becomes 2, while 2.5 stays a double. Infinities and NaN must not reach the cast.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e15) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

}  // namespace qor::json
