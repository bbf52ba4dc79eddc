// SHA-256 of many files at once, each streamed through a fixed-size buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qor::publish_tool {

struct Digest {
  std::int64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// Reads the regular file at `path` through `buffer` (a symbolic link is refused). Fails with the
// system's error, or with "<path>: changed while it was being hashed" when its length or
// modification time moved meanwhile, since the digest would then describe no version of it.
[[nodiscard]] Result<Digest> hashFile(const std::string& path, std::span<char> buffer);

// Called after each file with (files hashed, files in all); never concurrently.
using HashProgress = std::function<void(std::size_t done, std::size_t total)>;

// The digests of `paths`, in their order, computed by `workers` threads. The first failure
// stops the handing out of further files and is returned once the workers are done.
[[nodiscard]] Result<std::vector<Digest>> hashFiles(const std::vector<std::string>& paths,
                                                    unsigned workers, const HashProgress& onHashed);

}  // namespace qor::publish_tool
