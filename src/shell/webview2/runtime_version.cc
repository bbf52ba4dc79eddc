/*
 * Parses dotted version text into numeric parts and compares two such lists from the left.
 * Unreadable text becomes an empty optional, which the comparison answers with false.
 */
#include "shell/webview2/runtime_version.h"

#include <algorithm>
#include <cstddef>

namespace qor::shell::webview2 {
namespace {

// A version has four parts; a text far longer than any version is not one.
constexpr std::size_t kMaxParts = 16;

std::optional<std::uint32_t> parsePart(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot wrap: 4294967295 passes, 4294967296 is
    // refused.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t partAt(const std::vector<std::uint32_t>& parts, std::size_t index) {
  return index < parts.size() ? parts[index] : 0;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> parseDottedVersion(std::string_view text) {
  std::vector<std::uint32_t> parts;
  while (true) {
    if (parts.size() == kMaxParts) return std::nullopt;
    const std::size_t dot = text.find('.');
    // Without a dot, substr takes all the rest. After a trailing dot the rest is empty, so "94."
    // is refused by parsePart.
    const auto part = parsePart(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool runtimeNewEnough(std::string_view installed, std::string_view minimum) {
  const auto have = parseDottedVersion(installed);
  const auto need = parseDottedVersion(minimum);
  if (!have || !need) return false;
  const std::size_t parts = std::max(have->size(), need->size());
  for (std::size_t i = 0; i < parts; ++i) {
    if (partAt(*have, i) != partAt(*need, i)) return partAt(*have, i) > partAt(*need, i);
  }
  return true;
}

}  // namespace qor::shell::webview2
