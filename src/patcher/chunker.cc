#include "patcher/chunker.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>

#include "base/file_io.h"
#include "base/format.h"
#include "base/sha256.h"

namespace qor::patcher {
namespace {

// The gear hash: every byte shifts the hash one bit left and adds the byte's random value, so
// bit k of the hash depends on the last k + 1 bytes only and the top bits on the last 64 bytes.
// Cuts are decided on the top bits.
constexpr std::int64_t kWindow = 64;

// One random 64-bit value for each byte value. The table is part of the published format: a
// client cuts its old copy with it and must find the cuts qor-publish found, so it must never
// change. It is the output of splitmix64 from the fixed seed below, computed at compile time.
constexpr std::uint64_t kGearSeed = 0x516f724368756e6bull;  // "QorChunk"

constexpr std::array<std::uint64_t, 256> makeGearTable() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = kGearSeed;
  for (std::uint64_t& value : table) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    value = z ^ (z >> 31);
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kGear = makeGearTable();

// The first values, checked so that an edit of the generator cannot pass unnoticed.
static_assert(kGear[0] == 0xcfe9fd7920b0ccb7ull);

constexpr std::uint64_t topBits(int bits) { return ~std::uint64_t{0} << (64 - bits); }

// Normalised chunking: below kNormal a cut needs 18 zero bits (one chance in 256 Ki), above it
// 14 (one in 16 Ki), so chunk lengths bunch around the average instead of spreading
// geometrically. With the minimum skipped, a cut falls before kNormal about once in eight, and
// past it some 16 KiB later on average: kNormal = 52 KiB puts the mean length at about 64 KiB.
constexpr std::uint64_t kMaskBelowNormal = topBits(18);
constexpr std::uint64_t kMaskAboveNormal = topBits(14);
constexpr std::int64_t kNormal = 52 << 10;

// No cut can fall in the first kChunkMin bytes of a chunk, so they are not hashed, except for
// the last window before it: the first cut decision then sees a full window of bytes.
constexpr std::int64_t kHashStart = kChunkMin - kWindow;

// chunkFile's reads.
constexpr std::size_t kReadBlock = 4u << 20;

}  // namespace

struct ChunkCutter::State {
  OnChunk onChunk;
  std::optional<Sha256> hasher{std::in_place};
  std::int64_t offset = 0;  // of the current chunk in the stream
  std::int64_t length = 0;  // of the current chunk so far
  std::uint64_t hash = 0;

  // Feeds bytes p[i..end) to the hash while the chunk is shorter than `limit`; stops after the
  // first byte at which the top bits under `mask` are all zero and returns true. A mask of zero
  // only hashes.
  bool roll(const std::uint8_t* p, std::size_t& i, std::size_t n, std::int64_t limit,
            std::uint64_t mask) {
    if (length >= limit) return false;
    const std::size_t end = i + static_cast<std::size_t>(std::min<std::int64_t>(
                                    static_cast<std::int64_t>(n - i), limit - length));
    std::uint64_t h = hash;
    std::size_t j = i;
    bool cut = false;
    if (mask == 0) {
      for (; j < end; ++j) h = (h << 1) + kGear[p[j]];
    } else {
      while (j < end) {
        h = (h << 1) + kGear[p[j++]];
        if ((h & mask) == 0) {
          cut = true;
          break;
        }
      }
    }
    length += static_cast<std::int64_t>(j - i);
    i = j;
    hash = h;
    return cut;
  }

  // How many of the n bytes belong to the current chunk, and whether it ends with them.
  std::size_t scan(const std::uint8_t* p, std::size_t n, bool& cut) {
    std::size_t i = 0;
    if (length < kHashStart) {
      const auto skip = std::min<std::int64_t>(static_cast<std::int64_t>(n), kHashStart - length);
      i = static_cast<std::size_t>(skip);
      length += skip;
    }
    cut = false;
    roll(p, i, n, kChunkMin - 1, 0);
    cut = roll(p, i, n, kNormal, kMaskBelowNormal) || roll(p, i, n, kChunkMax, kMaskAboveNormal) ||
          length == kChunkMax;
    return i;
  }

  void emit() {
    onChunk(Chunk{.Offset = offset, .Length = length, .SHA256 = hasher->hexDigest()});
    hasher.emplace();
    offset += length;
    length = 0;
    hash = 0;
  }
};

ChunkCutter::ChunkCutter(OnChunk onChunk) : state_(std::make_unique<State>()) {
  state_->onChunk = std::move(onChunk);
}

ChunkCutter::~ChunkCutter() = default;

void ChunkCutter::update(std::string_view bytes) {
  State& s = *state_;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  while (n > 0) {
    bool cut = false;
    const std::size_t taken = s.scan(p, n, cut);
    s.hasher->update(p, taken);
    if (cut) s.emit();
    p += taken;
    n -= taken;
  }
}

void ChunkCutter::finish() {
  if (state_->length > 0) state_->emit();
}

Result<std::vector<Chunk>> chunkFile(const std::string& path, std::stop_token stop) {
  auto file = qor::File::open(path, OpenMode::kRead);
  if (!file) return fail(errorf("chunk %s: %w", path, file.error()));
  std::vector<Chunk> chunks;
  ChunkCutter cutter([&chunks](const Chunk& chunk) { chunks.push_back(chunk); });
  std::string block(kReadBlock, '\0');
  for (;;) {
    if (stop.stop_requested()) return fail(kCanceled);
    auto got = file->read(block.data(), block.size());
    if (!got) return fail(got.error());
    if (*got == 0) break;
    cutter.update(std::string_view(block.data(), *got));
  }
  cutter.finish();
  return chunks;
}

}  // namespace qor::patcher
