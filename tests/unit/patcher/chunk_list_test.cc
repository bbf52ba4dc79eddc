#include "patcher/chunk_list.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::patcher {
namespace {

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

ChunkList sample() {
  return ChunkList{.Size = 300,
                   .SHA256 = kA,
                   .Chunks = {{.Offset = 0, .Length = 100, .SHA256 = kB},
                              {.Offset = 100, .Length = 200, .SHA256 = kC}}};
}

TEST(ChunkList, EncodesCompactlyAndDecodesBack) {
  const ChunkList list = sample();
  const std::string text = encodeChunkList(list);
  EXPECT_EQ(text, "{\"size\":300,\"sha256\":\"" + kA +
                      "\",\"chunks\":[{\"offset\":0,\"length\":100," + "\"sha256\":\"" + kB +
                      "\"},{\"offset\":100,\"length\":200,\"sha256\":\"" + kC + "\"}]}");
  auto decoded = decodeChunkList(text);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, list);

  const ChunkList empty{.Size = 0, .SHA256 = kA, .Chunks = {}};
  auto decodedEmpty = decodeChunkList(encodeChunkList(empty));
  ASSERT_TRUE(decodedEmpty) << decodedEmpty.error().message();
  EXPECT_EQ(*decodedEmpty, empty);
}

TEST(ChunkList, RefusesAnythingButContiguousChunksCoveringTheSize) {
  const std::string good = encodeChunkList(sample());
  auto chunk = [](std::int64_t offset, std::int64_t length, const std::string& digest) {
    return "{\"offset\":" + std::to_string(offset) + ",\"length\":" + std::to_string(length) +
           ",\"sha256\":\"" + digest + "\"}";
  };
  auto list = [](const std::string& size, const std::string& chunks) {
    return "{\"size\":" + size + ",\"sha256\":\"" + kA + "\",\"chunks\":[" + chunks + "]}";
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"a gap", list("300", chunk(0, 100, kB) + "," + chunk(101, 199, kC))},
      {"an overlap", list("300", chunk(0, 100, kB) + "," + chunk(99, 201, kC))},
      {"not from zero", list("300", chunk(1, 299, kB))},
      {"a zero length", list("300", chunk(0, 0, kB) + "," + chunk(0, 300, kC))},
      {"a negative length", list("300", chunk(0, -1, kB))},
      {"short of the size", list("300", chunk(0, 100, kB))},
      {"past the size", list("300", chunk(0, 100, kB) + "," + chunk(100, 201, kC))},
      {"chunks for an empty file", list("0", chunk(0, 1, kB))},
      {"no chunks for a file", list("300", "")},
      {"upper-case hex", list("300", chunk(0, 300, std::string(64, 'A')))},
      {"short hex", list("300", chunk(0, 300, std::string(63, 'a')))},
      {"not hex", list("300", chunk(0, 300, std::string(64, 'g')))},
      {"a bad file digest",
       "{\"size\":300,\"sha256\":\"xyz\",\"chunks\":[" + chunk(0, 300, kB) + "]}"},
      {"a negative size", list("-1", "")},
      {"no size", "{\"sha256\":\"" + kA + "\",\"chunks\":[]}"},
      {"no chunks", "{\"size\":0,\"sha256\":\"" + kA + "\"}"},
      {"not JSON", "{\"size\":300,"},
      {"trailing text", good + "x"},
      {"an array", "[]"},
      {"a string size", list("\"300\"", chunk(0, 300, kB))},
      {"a fractional size", list("300.5", chunk(0, 300, kB))},
      {"a huge size", list("18446744073709551615", chunk(0, 300, kB))},
      {"a string length",
       list("300", "{\"offset\":0,\"length\":\"300\",\"sha256\":\"" + kB + "\"}")},
      {"a numeric digest", list("300", "{\"offset\":0,\"length\":300,\"sha256\":5}")},
      {"chunks as an object", "{\"size\":0,\"sha256\":\"" + kA + "\",\"chunks\":{}}"},
      {"a chunk as a number", list("300", "5")},
  };
  for (const Case& c : cases) {
    auto decoded = decodeChunkList(c.text);
    EXPECT_FALSE(decoded) << c.name << ": " << c.text;
  }
}

TEST(ChunkList, BoundsTheTextOfTheLongestListOfASize) {
  for (std::int64_t size : {std::int64_t{0}, std::int64_t{8} << 20, std::int64_t{64} << 20,
                            std::int64_t{30} << 30, std::int64_t{1} << 50}) {
    // As many chunks of the minimum length as fit, and the rest in the last, offsets as long
    // as they get.
    ChunkList list{.Size = size, .SHA256 = kA, .Chunks = {}};
    const std::int64_t count = size / kChunkMin;
    if (size >= std::int64_t{1} << 30) {
      // Too many to build: the bound must hold per chunk, with the longest offsets.
      const Chunk longest{.Offset = size - kChunkMax, .Length = kChunkMax, .SHA256 = kB};
      ChunkList one{.Size = size, .SHA256 = kA, .Chunks = {longest}};
      const auto head = static_cast<std::int64_t>(encodeChunkList(list).size());
      const auto perChunk = static_cast<std::int64_t>(encodeChunkList(one).size()) - head + 1;
      EXPECT_LE(head + perChunk * (count + 1), maxChunkListBytes(size));
      continue;
    }
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t length = i + 1 == count ? size - i * kChunkMin : kChunkMin;
      list.Chunks.push_back({.Offset = i * kChunkMin, .Length = length, .SHA256 = kB});
    }
    EXPECT_LE(static_cast<std::int64_t>(encodeChunkList(list).size()), maxChunkListBytes(size));
  }
  EXPECT_LT(maxChunkListBytes(std::int64_t{400} << 20), std::int64_t{4} << 20);
}

TEST(ChunkList, NamesTheFileBesideTheReleaseAndTheRequestPath) {
  EXPECT_EQ(chunkListFile("data/a b%.pak"), "chunks/data/a b%.pak.json");
  EXPECT_EQ(chunkListTarget("data/a b%.pak"), "/api/patch/chunks/data/a%20b%25.pak");
}

}  // namespace
}  // namespace qor::patcher
