// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qor {

// Reads the whole file. Fails with an error recognisable as kNotExist when the file or its
// folder is missing, and with "<path>: file is larger than <limit> bytes" past `limit`.
[[nodiscard]] Result<std::string> readFile(const std::string& path, std::size_t limit = 64u << 20);

// Replaces the file at `path` with `content` so that a crash at any moment leaves either the
// old or the new content: writes a new temporary file "<path>.tmp-<process id>-<count>" in the
// same folder, flushes it to disk, renames it over `path` and flushes the folder. The temporary
// file is removed when a step fails. Any thread may call it, also for the same `path` at once:
// each call writes its own temporary file, so the file ends holding the content of the last
// rename, whole.
// The start of the temporary names writeFileAtomic uses for `path`.
inline std::string atomicTemporaryPrefix(const std::string& path) { return path + ".tmp-"; }

[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view content,
                                     mode_t mode = 0644);

// Writes every byte of `data` to `fd`, retrying short writes and EINTR. Returns errno on failure.
[[nodiscard]] int writeAll(int fd, std::string_view data);

}  // namespace qor
