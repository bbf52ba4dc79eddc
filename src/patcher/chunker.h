// Content-defined chunking: a stream is cut where a rolling hash of its last bytes meets a
// condition, so a cut depends only on the bytes around it. An insertion or an edit then moves
// only the cuts near it, and every other chunk of the new file is found again, byte for byte,
// in the old copy. Server (qor-publish) and engine cut the same way, with these parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qor::patcher {

inline constexpr std::int64_t kChunkMin = 16 << 10;
inline constexpr std::int64_t kChunkAverage = 64 << 10;
inline constexpr std::int64_t kChunkMax = 256 << 10;

struct Chunk {
  std::int64_t Offset = 0;
  std::int64_t Length = 0;
  std::string SHA256;  // of the chunk's bytes: 64 lower-case hexadecimal digits

  bool operator==(const Chunk&) const = default;
};

// Cuts a stream fed in pieces of any size; the cuts and digests do not depend on the pieces.
class ChunkCutter {
 public:
  using OnChunk = std::function<void(const Chunk&)>;
  explicit ChunkCutter(OnChunk onChunk);
  ~ChunkCutter();
  ChunkCutter(const ChunkCutter&) = delete;
  ChunkCutter& operator=(const ChunkCutter&) = delete;

  void update(std::string_view bytes);
  // Emits the last chunk; an empty stream has none.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The chunks of a whole file, read in large blocks. Fails on a read error, or with kCanceled
// once `stop` is requested.
[[nodiscard]] Result<std::vector<Chunk>> chunkFile(const std::string& path,
                                                   std::stop_token stop = {});

}  // namespace qor::patcher
