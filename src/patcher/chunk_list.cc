#include "patcher/chunk_list.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "patcher/compact_json.h"
#include "patcher/json_events.h"
#include "patcher/paths.h"

namespace qor::patcher {
namespace {

// The text of one chunk at its longest, as this chunker makes them: {"offset":N,"length":N,
// "sha256":"<64 digits>"} with an offset of up to 19 digits and a length of up to 6 (kChunkMax),
// and the comma between chunks: 123 bytes.
constexpr std::int64_t kChunkTextMax = 130;
// The text around the chunks: {"size":N,"sha256":"<64>","chunks":[]}, and room to spare.
constexpr std::int64_t kHeadTextMax = 256;
// The text of one chunk at its shortest: {"offset":0,"length":1,"sha256":"<64 digits>"}.
constexpr std::size_t kChunkTextMin = 99;

bool isDigest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Gathers a list as a reader meets its parts and holds it to the rules as it grows, so that
// both readers refuse the same lists with the same checks. A list is held as its chunk records
// only, never as a JSON document: a record costs about what its text does, a document several
// times that. A chunk shorter than the chunker's minimum is refused as soon as another follows
// it: without that rule a list of one-byte chunks fits the text cap of a file of any size.
class ListBuilder {
 public:
  // `textSize`: the length of the text being read, which bounds the number of chunks.
  explicit ListBuilder(std::size_t textSize) : textSize_(textSize) { list_.Size = -1; }

  void size(std::int64_t value) { list_.Size = value; }
  void digest(std::string value) { list_.SHA256 = std::move(value); }

  // The "chunks" member starts (again: the last of duplicates wins).
  void startChunks() {
    sawChunks_ = true;
    end_ = 0;
    list_.Chunks.clear();
    // A list that keeps to the minimum length has no more chunks than this, so the records are
    // placed without being copied as they grow.
    std::size_t bound = textSize_ / kChunkTextMin + 1;
    if (list_.Size >= 0) {
      bound = std::min<std::size_t>(bound, static_cast<std::size_t>(list_.Size / kChunkMin) + 1);
    }
    list_.Chunks.reserve(bound);
  }

  [[nodiscard]] Status add(Chunk chunk) {
    if (chunk.Offset != end_) {
      return fail(format("chunk list: a chunk at %d where %d was expected", chunk.Offset, end_));
    }
    if (chunk.Length < 1) return fail(format("chunk list: a chunk of length %d", chunk.Length));
    if (!isDigest(chunk.SHA256)) {
      return fail(format("chunk list: bad chunk digest %q", chunk.SHA256));
    }
    if (!list_.Chunks.empty() && list_.Chunks.back().Length < kChunkMin) {
      return fail(format("chunk list: a chunk of %d bytes at %d is not the last",
                         list_.Chunks.back().Length, list_.Chunks.back().Offset));
    }
    if (chunk.Length > INT64_MAX - end_) {
      return fail(format("chunk list: a chunk at %d runs past any size", chunk.Offset));
    }
    end_ += chunk.Length;
    list_.Chunks.push_back(std::move(chunk));
    return {};
  }

  [[nodiscard]] Result<ChunkList> finish() {
    if (list_.Size < 0) return fail(std::string("chunk list: no size"));
    if (!isDigest(list_.SHA256)) return fail(format("chunk list: bad digest %q", list_.SHA256));
    if (!sawChunks_) return fail(std::string("json: \"chunks\" must be an array"));
    if (end_ > list_.Size) {
      return fail(format("chunk list: the chunks run to %d, past the size %d", end_, list_.Size));
    }
    if (end_ != list_.Size) {
      return fail(format("chunk list: the chunks cover %d of %d bytes", end_, list_.Size));
    }
    return std::move(list_);
  }

 private:
  std::size_t textSize_;
  ChunkList list_;
  bool sawChunks_ = false;
  std::int64_t end_ = 0;  // where the next chunk must start
};

// A list in the form encodeChunkList writes it, with nothing after it but blanks (the
// publisher ends the file with a line end). Gives up, for the general reader to read the
// whole text, at the first thing it does not expect; refuses only what the general reader
// refuses too: by the time a chunk is refused, both have read the same members in the same
// order.
std::optional<Result<ChunkList>> readWrittenForm(std::string_view text) {
  CompactJson json(text);
  ListBuilder list(text.size());
  std::int64_t size = 0;
  std::string digest;
  if (!json.literal(R"({"size":)") || !json.integer(size) || !json.literal(R"(,"sha256":)") ||
      !json.string(digest) || !json.literal(R"(,"chunks":[)")) {
    return std::nullopt;
  }
  list.size(size);
  list.digest(std::move(digest));
  list.startChunks();
  if (!json.literal("]}")) {
    do {
      Chunk chunk;
      if (!json.literal(R"({"offset":)") || !json.integer(chunk.Offset) ||
          !json.literal(R"(,"length":)") || !json.integer(chunk.Length) ||
          !json.literal(R"(,"sha256":)") || !json.string(chunk.SHA256) || !json.literal("}")) {
        return std::nullopt;
      }
      if (auto added = list.add(std::move(chunk)); !added) return fail(added.error());
    } while (json.literal(","));
    if (!json.literal("]}")) return std::nullopt;
  }
  while (json.literal(" ") || json.literal("\n") || json.literal("\r") || json.literal("\t")) {
  }
  if (!json.atEnd()) return std::nullopt;
  return list.finish();
}

// What the innermost open object or array of a chunk list reading is.
enum class ListPlace : std::uint8_t { kList, kChunks, kChunk, kSkipped };
// The member whose value comes next.
enum class ListField { kUnknown, kSize, kSha256, kChunks, kOffset, kLength };

// Reads any JSON text of a list straight from the parser's events into its records. Member
// names match without regard to letter case (the last of duplicates wins); unknown members
// are skipped whatever they hold; null leaves a field unset; a member of the wrong type ends
// the reading with an error.
class ListReader : public JsonEvents<ListReader, ListPlace, ListField> {
 public:
  explicit ListReader(std::size_t textSize) : list_(textSize) {}

  ListBuilder& list() { return list_; }

 private:
  friend JsonEvents;
  using Place = ListPlace;
  using Field = ListField;
  using Token = JsonToken;

  // A chunk is added to the list once its object ends, with every member it has.
  Status closing(Place container) {
    if (container != Place::kChunk) return {};
    return list_.add(std::move(chunk_));
  }

  static Field fieldNamed(Place place, std::string_view name) {
    if (place == Place::kList) {
      if (json::sameName(name, "size")) return Field::kSize;
      if (json::sameName(name, "sha256")) return Field::kSha256;
      if (json::sameName(name, "chunks")) return Field::kChunks;
    } else if (place == Place::kChunk) {
      if (json::sameName(name, "offset")) return Field::kOffset;
      if (json::sameName(name, "length")) return Field::kLength;
      if (json::sameName(name, "sha256")) return Field::kSha256;
    }
    return Field::kUnknown;
  }

  static const char* nameOf(Field field) {
    switch (field) {
      case Field::kSize:
        return "size";
      case Field::kSha256:
        return "sha256";
      case Field::kChunks:
        return "chunks";
      case Field::kOffset:
        return "offset";
      case Field::kLength:
        return "length";
      case Field::kUnknown:
        break;
    }
    return "";
  }

  // The value of an integer member, or the error its token is.
  Result<std::int64_t> integerValue(Token token) const {
    if (token == Token::kHugeInteger)
      return fail(format("json: %q is out of range", nameOf(field())));
    if (token != Token::kInteger)
      return fail(format("json: %q must be an integer", nameOf(field())));
    return integer();
  }

  Result<std::string> textValue(Token token) {
    if (token != Token::kString) return fail(format("json: %q must be a string", nameOf(field())));
    return takeString();
  }

  // A value in the context of the innermost container: where it goes, or the error it is.
  // Returns the place a container value opens, kSkipped for one that is ignored.
  Result<Place> place(Token token) {
    const std::optional<Place> container = innermost();
    if (!container) {
      if (token == Token::kObject) return Place::kList;
      return fail(std::string("chunk list: not an object"));
    }
    switch (*container) {
      case Place::kList:
        return placeInList(token);
      case Place::kChunks:
        if (token != Token::kObject)
          return fail(std::string("chunk list: a chunk must be an object"));
        chunk_ = Chunk{.Offset = -1, .Length = 0, .SHA256 = {}};
        return Place::kChunk;
      case Place::kChunk:
        return placeInChunk(token);
      case Place::kSkipped:
        return Place::kSkipped;
    }
    return Place::kSkipped;
  }

  Result<Place> placeInList(Token token) {
    if (field() == Field::kChunks) {
      if (token != Token::kArray) return fail(std::string("json: \"chunks\" must be an array"));
      list_.startChunks();
      return Place::kChunks;
    }
    if (token == Token::kNull || field() == Field::kUnknown) return Place::kSkipped;
    if (field() == Field::kSize) {
      auto size = integerValue(token);
      if (!size) return fail(size.error());
      list_.size(*size);
    } else {
      auto digest = textValue(token);
      if (!digest) return fail(digest.error());
      list_.digest(std::move(*digest));
    }
    return Place::kSkipped;
  }

  Result<Place> placeInChunk(Token token) {
    if (token == Token::kNull || field() == Field::kUnknown) return Place::kSkipped;
    if (field() == Field::kSha256) {
      auto digest = textValue(token);
      if (!digest) return fail(digest.error());
      chunk_.SHA256 = std::move(*digest);
      return Place::kSkipped;
    }
    auto value = integerValue(token);
    if (!value) return fail(value.error());
    (field() == Field::kOffset ? chunk_.Offset : chunk_.Length) = *value;
    return Place::kSkipped;
  }

  ListBuilder list_;
  Chunk chunk_;
};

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
  if (auto written = readWrittenForm(text)) return std::move(*written);
  ListReader reader(text.size());
  if (auto read = readJsonEvents(text, reader, /*firstValueOnly=*/false); !read) {
    return fail(read.error());
  }
  return reader.list().finish();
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
