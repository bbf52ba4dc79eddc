#include "patcher/chunk_list.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "patcher/paths.h"

namespace qor::patcher {
namespace {

using Json = json::Value;

// The text of one chunk at its longest, as this chunker makes them: {"offset":N,"length":N,
// "sha256":"<64 digits>"} with an offset of up to 19 digits and a length of up to 6 (kChunkMax),
// and the comma between chunks: 123 bytes.
constexpr std::int64_t kChunkTextMax = 130;
// The text around the chunks: {"size":N,"sha256":"<64>","chunks":[]}, and room to spare.
constexpr std::int64_t kHeadTextMax = 256;

bool isDigest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The member of `object` named `name`, matched without regard to letter case; null when absent.
const Json& member(const Json& object, std::string_view name) {
  static const Json kNull;
  for (const auto& [key, value] : object.items()) {
    if (json::sameName(key, name)) return value;
  }
  return kNull;
}

Result<Chunk> decodeChunk(const Json& value, std::int64_t expectedOffset) {
  if (!value.is_object()) return fail(std::string("chunk list: a chunk must be an object"));
  Chunk chunk{.Offset = -1, .Length = 0, .SHA256 = {}};
  if (auto s = json::read(member(value, "offset"), "offset", chunk.Offset); !s)
    return fail(s.error());
  if (auto s = json::read(member(value, "length"), "length", chunk.Length); !s)
    return fail(s.error());
  if (auto s = json::read(member(value, "sha256"), "sha256", chunk.SHA256); !s)
    return fail(s.error());
  if (chunk.Offset != expectedOffset) {
    return fail(
        format("chunk list: a chunk at %d where %d was expected", chunk.Offset, expectedOffset));
  }
  if (chunk.Length < 1) return fail(format("chunk list: a chunk of length %d", chunk.Length));
  if (!isDigest(chunk.SHA256)) return fail(format("chunk list: bad chunk digest %q", chunk.SHA256));
  return chunk;
}

}  // namespace

std::string encodeChunkList(const ChunkList& list) {
  std::string text;
  text.reserve(static_cast<std::size_t>(kHeadTextMax) + list.Chunks.size() * kChunkTextMax);
  text += format("{\"size\":%d,\"sha256\":%s,\"chunks\":[", list.Size, json::quoted(list.SHA256));
  for (std::size_t i = 0; i < list.Chunks.size(); ++i) {
    const Chunk& chunk = list.Chunks[i];
    if (i > 0) text += ',';
    text += format("{\"offset\":%d,\"length\":%d,\"sha256\":%s}", chunk.Offset, chunk.Length,
                   json::quoted(chunk.SHA256));
  }
  text += "]}";
  return text;
}

Result<ChunkList> decodeChunkList(std::string_view text) {
  auto parsed = json::parseWhole(text);
  if (!parsed) return fail(parsed.error());
  const Json& root = *parsed;
  if (!root.is_object()) return fail(std::string("chunk list: not an object"));
  ChunkList list;
  list.Size = -1;
  if (auto s = json::read(member(root, "size"), "size", list.Size); !s) return fail(s.error());
  if (auto s = json::read(member(root, "sha256"), "sha256", list.SHA256); !s)
    return fail(s.error());
  if (list.Size < 0) return fail(std::string("chunk list: no size"));
  if (!isDigest(list.SHA256)) return fail(format("chunk list: bad digest %q", list.SHA256));
  const Json& chunks = member(root, "chunks");
  if (!chunks.is_array()) return fail(std::string("json: \"chunks\" must be an array"));
  list.Chunks.reserve(chunks.size());
  std::int64_t end = 0;
  for (const Json& value : chunks) {
    auto chunk = decodeChunk(value, end);
    if (!chunk) return fail(chunk.error());
    if (chunk->Length > list.Size - end) {
      return fail(
          format("chunk list: a chunk at %d runs past the size %d", chunk->Offset, list.Size));
    }
    end += chunk->Length;
    list.Chunks.push_back(std::move(*chunk));
  }
  if (end != list.Size) {
    return fail(format("chunk list: the chunks cover %d of %d bytes", end, list.Size));
  }
  return list;
}

std::int64_t maxChunkListBytes(std::int64_t size) {
  const std::int64_t chunks = std::max<std::int64_t>(size, 0) / kChunkMin + 1;
  return kHeadTextMax + chunks * kChunkTextMax;
}

std::string chunkListFile(std::string_view manifestPath) {
  return "chunks/" + std::string(manifestPath) + ".json";
}

std::string chunkListTarget(std::string_view manifestPath) {
  return "/api/patch/chunks/" + escapePath(manifestPath);
}

}  // namespace qor::patcher
