// Lexical path helpers for "/"-separated paths, and folder creation.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qor {

// The shortest lexically equivalent path: no doubled "/", no "." segment, ".." resolved
// against the named segment before it, no trailing "/". The empty path cleans to ".". The root
// (see pathRoot) is kept as it is, and no ".." climbs above it.
std::string cleanPath(std::string_view path);

// How many leading characters of `path` name its root: "/" on every system; on Windows also a
// drive ("C:/") and a network share ("//server/share", or "//server" alone). 0 when relative.
std::size_t pathRoot(std::string_view path);

// `base` and `name` joined with "/" and cleaned.
std::string joinPath(std::string_view base, std::string_view name);

// Everything before the last "/" ("." when there is none).
std::string dirName(std::string_view path);

// The last segment.
std::string baseName(std::string_view path);

// The absolute form of `path` (joined to the working folder when relative), cleaned.
std::string absolutePath(std::string_view path);

// Creates `path` and its missing parents with permission bits 0755 (less the umask).
// An existing folder is not an error.
[[nodiscard]] Status makeDirs(const std::string& path);

// `path` (UTF-8, "/"-separated) as std::filesystem takes it, and a std::filesystem path as UTF-8
// with "/" between its segments: on Windows the library's own narrow strings are in the ANSI code
// page, which cannot hold every name.
std::filesystem::path fsPathOf(std::string_view path);
std::string utf8Of(const std::filesystem::path& path);

}  // namespace qor
