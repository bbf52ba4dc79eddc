// The chunk list of a large published file: its size, its digest and its content-defined
// chunks, so that a client holding an older copy fetches only the chunks it lacks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "patcher/chunker.h"

namespace qor::patcher {

// Files of this size or more get a chunk list.
inline constexpr std::int64_t kChunkListMinFileSize = 8ll << 20;

struct ChunkList {
  std::int64_t Size = 0;
  std::string SHA256;  // the whole file's
  std::vector<Chunk> Chunks;

  bool operator==(const ChunkList&) const = default;
};

// Compact JSON: {"size":N,"sha256":"…","chunks":[{"offset":N,"length":N,"sha256":"…"},…]}.
std::string encodeChunkList(const ChunkList& list);

// Refuses anything but one JSON object listing chunks that follow one another from offset 0 to
// its size, each at least one byte long and, but for the last, at least kChunkMin bytes long,
// with digests of 64 lower-case hexadecimal digits. The text is read straight into the chunk
// records (the form encodeChunkList writes by a reader of its own), so decoding costs about the
// memory of the text again, however the text is made.
[[nodiscard]] Result<ChunkList> decodeChunkList(std::string_view text);

// The longest text a list of a file of `size` bytes can take, cut with this chunker: a cap
// for downloading one.
std::int64_t maxChunkListBytes(std::int64_t size);

// The list's place in a release folder ("chunks/<path>.json", the path as in the manifest: the
// web server decodes the request's path before it maps it to a file) and its request path
// under a base URL ("/api/patch/chunks/<escaped path>").
std::string chunkListFile(std::string_view manifestPath);
std::string chunkListTarget(std::string_view manifestPath);

}  // namespace qor::patcher
