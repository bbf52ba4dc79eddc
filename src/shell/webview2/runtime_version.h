// Whether the installed web view runtime is new enough: versions are dotted numbers
// ("120.0.2210.91"), compared part by part as numbers, never as text ("100.0" is newer than
// "99.9").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qor::shell::webview2 {

// The parts of a dotted version: one or more runs of decimal digits separated by single dots,
// each part within 32 bits. Nothing for anything else (empty text, letters, a trailing or
// doubled dot, a sign, blanks).
std::optional<std::vector<std::uint32_t>> parseDottedVersion(std::string_view text);

// True when `installed` is `minimum` or newer. Missing trailing parts count as zero ("94.0"
// is "94.0.0.0"). A version that cannot be read is never new enough.
bool runtimeNewEnough(std::string_view installed, std::string_view minimum);

}  // namespace qor::shell::webview2
