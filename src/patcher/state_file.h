// Reading the engine's state files (the index, the cached manifest) whole.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace qor::patcher {

// readFile with the text sized once from the file's length: for a large client, growing it piece
// by piece would copy and touch several times the file's size. Fails as readFile does (cannot
// open or read, larger than `limit`).
[[nodiscard]] Result<std::string> readStateFile(const std::string& path, std::size_t limit);

}  // namespace qor::patcher
