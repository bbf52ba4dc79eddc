// Server-Sent Events framing.
#pragma once

#include <string>
#include <string_view>

namespace qor::shell {

// One event: "event: <name>\n", one "data: " line per line of the payload, then a blank line.
// Line breaks in the name are dropped (they would end the field early).
std::string sseEvent(std::string_view name, std::string_view payload);

// A comment line that keeps idle connections (and the proxies between) open.
inline constexpr std::string_view kSseKeepAlive = ": keep-alive\n\n";

}  // namespace qor::shell
