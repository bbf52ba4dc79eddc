// One short line per request or connection, on standard error.
#pragma once

#include <string_view>

namespace qor::devserver {

// Writes "HH:MM:SS <line>\n" to stderr in one piece, so lines from several threads never mix.
void logLine(std::string_view line);

}  // namespace qor::devserver
