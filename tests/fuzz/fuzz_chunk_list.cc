// The chunk list reader. decodeChunkList reads the form encodeChunkList writes with a fast
// reader of its own and anything else with the general JSON reader; both must give the same
// outcome on every input. A leading blank is JSON's and stops the fast reader at once, so the
// same text with a blank before it is read by the general reader alone.
// Whatever is accepted describes the whole file in order: chunks from offset 0 to the size,
// each at least one byte and, but for the last, at least the chunker's minimum, digests of 64
// lower-case hexadecimal digits; and an accepted list survives encodeChunkList and a second
// decode unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "manifest_support.h"
#include "patcher/chunk_list.h"

using qor::fuzz::check;

namespace {

bool isDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto list = qor::patcher::decodeChunkList(input);
  const auto general = qor::patcher::decodeChunkList(qor::fuzz::forTheGeneralReader(input));
  if (list.has_value() != general.has_value()) {
    check(false, "the fast and the general reader disagree",
          list ? "only the general reader failed: " + general.error().message()
               : "only the general reader succeeded: " + list.error().message());
  }
  if (!list) return 0;
  check(*list == *general, "the fast and the general reader read different lists", input);

  check(list->Size >= 0, "a negative size was accepted", input);
  check(isDigest(list->SHA256), "a bad file digest was accepted", input);
  std::int64_t end = 0;
  for (std::size_t i = 0; i < list->Chunks.size(); ++i) {
    const auto& chunk = list->Chunks[i];
    check(chunk.Offset == end, "chunks that do not follow one another were accepted", input);
    check(chunk.Length >= 1 && chunk.Length <= list->Size - end,
          "a chunk outside the file was accepted", input);
    check(i + 1 == list->Chunks.size() || chunk.Length >= qor::patcher::kChunkMin,
          "a chunk shorter than the minimum before the last was accepted", input);
    check(isDigest(chunk.SHA256), "a bad chunk digest was accepted", input);
    end += chunk.Length;
  }
  check(end == list->Size, "chunks that do not cover the file were accepted", input);

  const std::string encoded = qor::patcher::encodeChunkList(*list);
  const auto again = qor::patcher::decodeChunkList(encoded);
  check(again.has_value(), "an encoded chunk list does not decode", encoded);
  check(*again == *list, "a chunk list changed through encode and decode", encoded);
  return 0;
}
