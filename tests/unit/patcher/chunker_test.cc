/*
 * Checks how a byte stream is cut into chunks: the cuts depend on the bytes and not on how they
 * arrive, the chunks cover the stream without gaps, and a small edit changes only one or two of
 * them. Seeded random bytes go through cut, which feeds a ChunkCutter and collects what it hands
 * out, and the tests compare the chunks or just their digests. The last two tests run chunkFile on
 * files in a temporary folder.
 */
#include "patcher/chunker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "support/temp_dir.h"

namespace qor::patcher {
namespace {

using testing::TempDir;

// The standard fixes the output of mt19937_64 for a given seed, and the shifts take each word from
// its low byte up, so a seed gives the same bytes on every platform. The second bound of the inner
// loop trims the last word: a size of 8n + 1 uses one byte of it.
std::string randomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t value = random();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) {
      bytes[i + k] = static_cast<char>(value >> (8 * k));
    }
  }
  return bytes;
}

// The chunks of `bytes` fed in pieces of `piece` bytes.
std::vector<Chunk> cut(std::string_view bytes, std::size_t piece) {
  std::vector<Chunk> chunks;
  ChunkCutter cutter([&chunks](const Chunk& chunk) { chunks.push_back(chunk); });
  // A piece of 0 would loop forever. substr shortens the last piece, and for an empty stream the
  // loop does not run, so the cutter sees only finish().
  for (std::size_t at = 0; at < bytes.size(); at += piece) cutter.update(bytes.substr(at, piece));
  cutter.finish();
  return chunks;
}

// Digests without offsets: an insertion shifts the offsets of later chunks although their bytes
// stay the same.
std::multiset<std::string> digests(const std::vector<Chunk>& chunks) {
  std::multiset<std::string> set;
  for (const Chunk& chunk : chunks) set.insert(chunk.SHA256);
  return set;
}

TEST(ChunkCutter, CutsDoNotDependOnThePieces) {
  const std::string bytes = randomBytes(3 << 20, 1);
  const std::vector<Chunk> whole = cut(bytes, bytes.size());
  ASSERT_GT(whole.size(), 10u);
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{1}, std::size_t{7}, std::size_t{63},
                            std::size_t{64}, std::size_t{4096}, std::size_t{16383},
                            std::size_t{16384}, std::size_t{65537}, std::size_t{262144}}) {
    if (piece < 64) {
      // Byte by byte is slow: a shorter stream shows the same.
      const std::string_view head(bytes.data(), 600 << 10);
      // Both sides are cut from the shortened stream, because its last chunk ends at 600 KiB,
      // where the full stream need not have a cut.
      EXPECT_EQ(cut(head, piece), cut(head, head.size())) << "pieces of " << piece;
    } else {
      EXPECT_EQ(cut(bytes, piece), whole) << "pieces of " << piece;
    }
  }
}

TEST(ChunkCutter, ChunksFollowOneAnotherWithinTheBoundsAndCarryTheirDigests) {
  const std::string bytes = randomBytes((4 << 20) + 12345, 2);
  const std::vector<Chunk> chunks = cut(bytes, 100000);
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& chunk = chunks[i];
    EXPECT_EQ(chunk.Offset, offset);
    EXPECT_LE(chunk.Length, kChunkMax);
    // The last chunk ends with the stream, so it may be shorter than the minimum.
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunk.Length, kChunkMin) << "chunk " << i;
    }
    const std::string_view data(bytes.data() + chunk.Offset,
                                static_cast<std::size_t>(chunk.Length));
    const auto digest = sha256(data);
    EXPECT_EQ(chunk.SHA256, toHex(digest.data(), digest.size()));
    offset += chunk.Length;
  }
  EXPECT_EQ(offset, static_cast<std::int64_t>(bytes.size()));
}

TEST(ChunkCutter, UniformBytesAreCutAtTheMaximum) {
  const std::string zeros((1 << 20) + 5, '\0');
  const std::vector<Chunk> chunks = cut(zeros, 1 << 16);
  // 1 MiB + 5 bytes is 4 x 262144 + 5: four chunks of the maximum, then a tail of 5.
  ASSERT_EQ(chunks.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(chunks[i].Length, kChunkMax);
  EXPECT_EQ(chunks[4].Length, 5);
}

TEST(ChunkCutter, AnEmptyStreamHasNoChunk) {
  EXPECT_TRUE(cut("", 1).empty());
  const std::vector<Chunk> one = cut("abc", 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Length, 3);
}

TEST(ChunkCutter, AnInsertionNearTheStartMovesOnlyTheChunksAroundIt) {
  const std::string before = randomBytes(4 << 20, 3);
  std::string after = before;
  after.insert(5000, "seven b");
  const std::vector<Chunk> old = cut(before, 1 << 20);
  const std::multiset<std::string> oldDigests = digests(old);
  const std::vector<Chunk> now = cut(after, 1 << 20);
  std::size_t lost = 0;
  for (const Chunk& chunk : now) lost += oldDigests.count(chunk.SHA256) == 0 ? 1 : 0;
  // The inserted bytes lie in at least one chunk, which must differ; one neighbour may change too
  // before the cuts of both streams meet again.
  EXPECT_GE(lost, 1u);
  EXPECT_LE(lost, 2u) << "of " << now.size() << " chunks";
}

TEST(ChunkCutter, AnEditInTheMiddleMovesOnlyTheChunksAroundIt) {
  const std::string before = randomBytes(4 << 20, 4);
  std::string after = before;
  // The complement of a byte always differs from it, so all 100 bytes change, which random
  // replacements could not promise.
  for (std::size_t i = 2'000'000; i < 2'000'100; ++i) after[i] = static_cast<char>(~after[i]);
  const std::multiset<std::string> oldDigests = digests(cut(before, 1 << 20));
  std::size_t lost = 0;
  for (const Chunk& chunk : cut(after, 1 << 20)) lost += oldDigests.count(chunk.SHA256) == 0;
  EXPECT_GE(lost, 1u);
  EXPECT_LE(lost, 2u);
}

TEST(ChunkCutter, TheAverageLengthIsNearTheTarget) {
  const std::string bytes = randomBytes(32 << 20, 5);
  const std::vector<Chunk> chunks = cut(bytes, 1 << 20);
  const double average = static_cast<double>(bytes.size()) / static_cast<double>(chunks.size());
  EXPECT_GT(average, 0.85 * kChunkAverage);
  EXPECT_LT(average, 1.15 * kChunkAverage);
}

TEST(ChunkFile, GivesTheChunksOfTheStream) {
  TempDir dir;
  const std::string bytes = randomBytes((3 << 20) + 17, 6);
  testing::writeBytes(dir.file("f"), bytes);
  auto chunks = chunkFile(dir.file("f"));
  ASSERT_TRUE(chunks) << chunks.error().message();
  EXPECT_EQ(*chunks, cut(bytes, bytes.size()));
}

TEST(ChunkFile, FailsForAMissingFileAndWhenStopped) {
  TempDir dir;
  auto missing = chunkFile(dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), kNotExist));

  testing::writeBytes(dir.file("f"), "data");
  std::stop_source stop;
  // Stopped before the call, on a file that exists, so the failure can come only from the stop.
  stop.request_stop();
  auto stopped = chunkFile(dir.file("f"), stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(is(stopped.error(), kCanceled));
}

}  // namespace
}  // namespace qor::patcher
