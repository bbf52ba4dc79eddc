/*
 * Pins the text form of a file's chunk list and the rules a list must meet to be read: chunks
 * start at zero, follow one another without gaps and cover the stated size exactly. Lists are
 * built as values or as hand-written JSON and go through expectBothReaders, which demands the same
 * outcome from both ways of reading. The last cases check the bound on a list's text length and
 * the names it is stored and requested under. Everything is text and arithmetic, with no files or
 * server.
 */
#include "patcher/chunk_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qor::patcher {
namespace {

// Digests must be 64 lower-case hex digits; different letters make a swapped digest show up in a
// comparison.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// The chunker's shortest chunk, and a list of two: one of that length and a shorter last one.
constexpr std::int64_t kMin = kChunkMin;

ChunkList sample() {
  // The second chunk starts where the first ends. Its 200 bytes are below the minimum length,
  // which is allowed only for the last chunk.
  return ChunkList{.Size = kMin + 200,
                   .SHA256 = kA,
                   .Chunks = {{.Offset = 0, .Length = kMin, .SHA256 = kB},
                              {.Offset = kMin, .Length = 200, .SHA256 = kC}}};
}

// Writes the numbers unchecked, so the refusal cases can pose offsets and lengths that no valid
// list has.
std::string chunkText(std::int64_t offset, std::int64_t length, const std::string& digest) {
  return "{\"offset\":" + std::to_string(offset) + ",\"length\":" + std::to_string(length) +
         ",\"sha256\":\"" + digest + "\"}";
}

// The size is passed as text so that a case can put in a quoted 300, 300.5 or a number too large
// for 64 bits with a sign.
std::string listText(const std::string& size, const std::string& chunks) {
  return "{\"size\":" + size + ",\"sha256\":\"" + kA + "\",\"chunks\":[" + chunks + "]}";
}

std::string n(std::int64_t value) { return std::to_string(value); }

// Every text goes through both readers: as it is (the form encodeChunkList writes is read by
// a reader of its own) and after a blank, which only the general JSON reader takes.
void expectBothReaders(const std::string& name, const std::string& text,
                       const std::optional<ChunkList>& expected) {
  // A leading blank does not change the JSON value, so a text accepted in one form and refused in
  // the other shows that the readers disagree.
  for (const std::string& form : {text, " " + text}) {
    auto decoded = decodeChunkList(form);
    if (expected) {
      // A failed assertion leaves only this helper; the caller goes on with its next case.
      ASSERT_TRUE(decoded) << name << ": " << decoded.error().message() << "\n" << form;
      EXPECT_EQ(*decoded, *expected) << name << "\n" << form;
    } else {
      EXPECT_FALSE(decoded) << name << ": " << form;
    }
  }
}

TEST(ChunkList, EncodesCompactlyAndDecodesBack) {
  const ChunkList list = sample();
  const std::string text = encodeChunkList(list);
  EXPECT_EQ(text, "{\"size\":" + n(kMin + 200) + ",\"sha256\":\"" + kA +
                      "\",\"chunks\":[{\"offset\":0,\"length\":" + n(kMin) + ",\"sha256\":\"" + kB +
                      "\"},{\"offset\":" + n(kMin) + ",\"length\":200,\"sha256\":\"" + kC +
                      "\"}]}");
  expectBothReaders("written", text, list);
  // The publisher ends the file with a line end.
  expectBothReaders("with a line end", text + "\n", list);

  // Size 0 goes with an empty list, but the chunks member must still be written: a text without it
  // is refused further down.
  const ChunkList empty{.Size = 0, .SHA256 = kA, .Chunks = {}};
  expectBothReaders("empty", encodeChunkList(empty), empty);
}

TEST(ChunkList, ReadsAnyJsonFormOfAList) {
  const ChunkList list = sample();
  // A lone chunk is also the last one, so 5 bytes are long enough.
  const ChunkList one{
      .Size = 5, .SHA256 = kA, .Chunks = {{.Offset = 0, .Length = 5, .SHA256 = kB}}};
  const ChunkList minimal{.Size = 2 * kMin,
                          .SHA256 = kA,
                          .Chunks = {{.Offset = 0, .Length = kMin, .SHA256 = kB},
                                     {.Offset = kMin, .Length = kMin, .SHA256 = kC}}};
  struct Case {
    const char* name;
    std::string text;
    ChunkList expected;
  };
  // Names match in any letter case at both levels. An unknown member is skipped with all it
  // contains, so the chunks inside extra must not replace the real list. Of duplicates the last
  // one counts: size 1 followed by size 5 reads as 5.
  const Case cases[] = {
      {"blanks between the parts",
       "{ \"size\" : " + n(kMin + 200) + " ,\n \"sha256\":\"" + kA + "\", \"chunks\": [ " +
           chunkText(0, kMin, kB) + " ,\n" + chunkText(kMin, 200, kC) + " ] }\n",
       list},
      {"members in another order and case, unknown members skipped",
       "{\"Chunks\":[{\"SHA256\":\"" + kB + "\",\"x\":[1,{\"a\":null}],\"Length\":" + n(kMin) +
           ",\"OFFSET\":0},{\"sha256\":\"" + kC + "\",\"offset\":" + n(kMin) +
           ",\"length\":200}],\"extra\":{\"chunks\":5},\"SHA256\":\"" + kA +
           "\",\"Size\":" + n(kMin + 200) + "}",
       list},
      {"null members leave nothing set",
       "{\"size\":5,\"sha256\":\"" + kA + "\",\"x\":null,\"chunks\":[" + chunkText(0, 5, kB) + "]}",
       one},
      {"the last of duplicate members",
       "{\"size\":1,\"size\":5,\"sha256\":\"" + kC + "\",\"sha256\":\"" + kA + "\",\"chunks\":[" +
           chunkText(0, 5, kB) + "]}",
       one},
      {"one short chunk", listText("5", chunkText(0, 5, kB)), one},
      {"chunks of the minimum length",
       listText(n(2 * kMin), chunkText(0, kMin, kB) + "," + chunkText(kMin, kMin, kC)), minimal},
  };
  for (const Case& c : cases) expectBothReaders(c.name, c.text, c.expected);
}

TEST(ChunkList, RefusesAnythingButContiguousChunksCoveringTheSize) {
  // Valid by itself, so the x or the second copy put after it is what gets the text refused; only
  // the line end is accepted there.
  const std::string good = encodeChunkList(sample());
  const auto& chunk = chunkText;
  const auto& list = listText;
  const std::string size = n(kMin + 200);
  struct Case {
    const char* name;
    std::string text;
  };
  // The sums are chosen to come out right where they can: the gap ends at kMin + 1 + 199 and the
  // overlap at kMin - 1 + 201, both the full size, so only comparing each offset with the previous
  // end reveals them. INT64_MAX after kMin would overflow a running sum and must be refused all
  // the same.
  const Case cases[] = {
      {"a gap", list(size, chunk(0, kMin, kB) + "," + chunk(kMin + 1, 199, kC))},
      {"an overlap", list(size, chunk(0, kMin, kB) + "," + chunk(kMin - 1, 201, kC))},
      {"not from zero", list("300", chunk(1, 299, kB))},
      {"a zero length", list("300", chunk(0, 0, kB) + "," + chunk(0, 300, kC))},
      {"a zero length last", list(size, chunk(0, kMin + 200, kB) + "," + chunk(kMin + 200, 0, kC))},
      {"a negative length", list("300", chunk(0, -1, kB))},
      {"short of the size", list(size, chunk(0, kMin, kB))},
      {"past the size", list(size, chunk(0, kMin, kB) + "," + chunk(kMin, 201, kC))},
      {"past any size", list(size, chunk(0, kMin, kB) + "," + chunk(kMin, INT64_MAX, kC) + "," +
                                       chunk(INT64_MIN + kMin, 1, kC))},
      {"a short chunk before the last",
       list(size, chunk(0, kMin - 1, kB) + "," + chunk(kMin - 1, 201, kC))},
      {"one-byte chunks",
       list("3", chunk(0, 1, kB) + "," + chunk(1, 1, kC) + "," + chunk(2, 1, kB))},
      {"a short chunk before the last, in any JSON form",
       "{\"chunks\":[" + chunk(0, 1, kB) + "," + chunk(1, 1, kC) + "],\"size\":2,\"sha256\":\"" +
           kA + "\"}"},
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
      {"null chunks", "{\"size\":0,\"sha256\":\"" + kA + "\",\"chunks\":null}"},
      {"a chunk without a length", list("300", "{\"offset\":0,\"sha256\":\"" + kB + "\"}")},
      {"a chunk without an offset", list("300", "{\"length\":300,\"sha256\":\"" + kB + "\"}")},
      {"not JSON", "{\"size\":300,"},
      {"trailing text", good + "x"},
      {"a second value", good + good},
      {"an array", "[]"},
      {"null", "null"},
      {"a string size", list("\"300\"", chunk(0, 300, kB))},
      {"a fractional size", list("300.5", chunk(0, 300, kB))},
      {"a huge size", list("18446744073709551615", chunk(0, 300, kB))},
      {"a string length",
       list("300", "{\"offset\":0,\"length\":\"300\",\"sha256\":\"" + kB + "\"}")},
      {"a huge offset", list("300", chunk(0, 300, kB) + "," + "{\"offset\":9223372036854775808}")},
      {"a numeric digest", list("300", "{\"offset\":0,\"length\":300,\"sha256\":5}")},
      {"chunks as an object", "{\"size\":0,\"sha256\":\"" + kA + "\",\"chunks\":{}}"},
      {"a chunk as a number", list("300", "5")},
      {"a chunk as null", list("300", "null")},
  };
  // The huge size is the largest unsigned 64-bit number and the huge offset is one past the
  // largest signed one; neither may wrap round into something acceptable. The reader of the
  // compact form may not be laxer than the general one.
  for (const Case& c : cases) expectBothReaders(c.name, c.text, std::nullopt);
}

TEST(ChunkList, BoundsTheTextOfTheLongestListOfASize) {
  // From an empty file through 8 MiB, 64 MiB and 30 GiB to 1 PiB. Lists below 1 GiB are really
  // built and encoded; for the larger ones the length is worked out from a single chunk.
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
      // The difference between a list with one chunk and one with none is the text of that chunk;
      // the 1 added is the comma before the next.
      const auto perChunk = static_cast<std::int64_t>(encodeChunkList(one).size()) - head + 1;
      // One chunk more than fits at the minimum length leaves room for a shorter last one.
      EXPECT_LE(head + perChunk * (count + 1), maxChunkListBytes(size));
      continue;
    }
    for (std::int64_t i = 0; i < count; ++i) {
      // The last chunk also takes the remainder, so it is at least the minimum and less than twice
      // that. For size 0 the loop does not run, and the bound is checked against the bare frame.
      const std::int64_t length = i + 1 == count ? size - i * kChunkMin : kChunkMin;
      list.Chunks.push_back({.Offset = i * kChunkMin, .Length = length, .SHA256 = kB});
    }
    EXPECT_LE(static_cast<std::int64_t>(encodeChunkList(list).size()), maxChunkListBytes(size));
  }
  // The bound must also stay small, or any large number would pass the checks above: a 400 MiB
  // file has to stay under 4 MiB of list.
  EXPECT_LT(maxChunkListBytes(std::int64_t{400} << 20), std::int64_t{4} << 20);
}

TEST(ChunkList, NamesTheFileBesideTheReleaseAndTheRequestPath) {
  EXPECT_EQ(chunkListFile("data/a b%.pak"), "chunks/data/a b%.pak.json");
  // The stored name keeps the path as it is, while the request path is percent-encoded: the blank
  // becomes %20 and the percent sign %25, but the slash stays a separator.
  EXPECT_EQ(chunkListTarget("data/a b%.pak"), "/api/patch/chunks/data/a%20b%25.pak");
}

}  // namespace
}  // namespace qor::patcher
