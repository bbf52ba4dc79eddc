#include "patcher/delta.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/file.h"
#include "base/file_io.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/sha256.h"
#include "patcher/chunk_list.h"
#include "patcher/chunker.h"
#include "patcher/download.h"
#include "patcher/partial_file.h"
#include "patcher/paths.h"
#include "patcher/rate_limit.h"

namespace qor::patcher {
namespace {

constexpr std::size_t kReadBlock = 1 << 20;

// Ends a range answer that goes on past the asked end once every asked byte is in.
const Error kRangeComplete("delta: range complete");

std::string sha256Hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return toHex(digest.data(), digest.size());
}

// Reads exactly `length` bytes at `offset`; a shorter file fails.
Status readAt(qor::File& file, std::int64_t offset, std::int64_t length, std::string& into,
              const std::string& path) {
  into.resize(static_cast<std::size_t>(length));
  std::size_t done = 0;
  while (done < into.size()) {
    auto got = file.readAt(into.data() + done, into.size() - done,
                           offset + static_cast<std::int64_t>(done));
    if (!got) return fail(got.error());
    if (*got == 0)
      return fail(errorf("read %s: file shorter than %d bytes", path, offset + length));
    done += *got;
  }
  return {};
}

// The file's chunk list, taken only when it describes the manifest's file in chunks this
// engine could have cut: anything else would build a file the check refuses anyway.
Result<ChunkList> fetchChunkList(std::stop_token stop, HttpClient& http,
                                 const DeltaTarget& target) {
  const File& file = *target.file;
  HttpRequest request{std::string(target.base) + chunkListTarget(file.Path),
                      {},
                      target.stall,
                      sourceFloor(target.limit)};
  const auto cap = static_cast<std::size_t>(maxChunkListBytes(file.Size));
  auto answer = http.getBody(request, std::move(stop), cap);
  if (!answer) {
    const Error& err = answer.error();
    return fail(errorf("%s: chunk list: %w", file.Path,
                       is(err, ErrAnswerTooLarge) ? err : transportFailure(err)));
  }
  if (answer->first.status != 200) {
    return fail(errorf("%s: chunk list: %s", file.Path, answer->first.statusLine()));
  }
  auto list = decodeChunkList(answer->second);
  if (!list) return fail(errorf("%s: chunk list: %w", file.Path, list.error()));
  if (list->Size != file.Size || list->SHA256 != file.SHA256) {
    return fail(errorf("%s: chunk list of another version", file.Path));
  }
  for (const Chunk& chunk : list->Chunks) {
    if (chunk.Length > kChunkMax) {
      return fail(errorf("%s: chunk list: a chunk of %d bytes", file.Path, chunk.Length));
    }
  }
  return list;
}

// Where the old copy holds each of the `wanted` digests (the first place it does), cutting it
// as the publisher cut the new file. At most `maxBytes` of it are read.
// The digests are views of the new list's, which outlives both: a list of a very large file
// holds hundreds of thousands of them.
using Wanted = std::unordered_set<std::string_view>;
using Found = std::unordered_map<std::string_view, std::int64_t>;
Result<Found> findInOldCopy(std::stop_token stop, qor::File& file, const std::string& path,
                            const Wanted& wanted, std::int64_t maxBytes) {
  Found found;
  ChunkCutter cutter([&](const Chunk& chunk) {
    if (auto at = wanted.find(chunk.SHA256); at != wanted.end()) {
      found.try_emplace(*at, chunk.Offset);
    }
  });
  std::string block(kReadBlock, '\0');
  std::int64_t offset = 0;
  while (offset < maxBytes) {
    if (stop.stop_requested()) return fail(errorf("cut %s: %w", path, kCanceled));
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), maxBytes - offset));
    auto got = file.readAt(block.data(), want, offset);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    cutter.update(std::string_view(block.data(), *got));
    offset += static_cast<std::int64_t>(*got);
  }
  cutter.finish();
  return found;
}

// Writes the new file into the partial file, chunk by chunk in file order, each checked
// against its digest first, and hashes what it writes.
class Builder {
 public:
  Builder(std::stop_token stop, HttpClient& http, const DeltaTarget& target, const ChunkList& list)
      : stop_(std::move(stop)), http_(http), target_(target), list_(list) {}

  Status open() {
    auto partial = openPartial(target_.partial, target_.file->SHA256);
    if (!partial) return fail(writeErr(partial.error()));
    partial_ = std::move(*partial);
    auto old = qor::File::open(target_.oldCopy, OpenMode::kReadNoWait);
    if (!old) return fail(old.error());
    old_ = std::move(*old);
    return {};
  }

  // Counts the chunks at the start of the partial file that still match the list, hashing
  // them, and returns the index of the first chunk to build. The partial file is not changed.
  Result<std::size_t> checkPrefix() {
    auto info = partial_.info();
    if (!info) return fail(info.error());
    std::size_t next = 0;
    if (info->size > list_.Size) return next;
    const auto& chunks = list_.Chunks;
    while (next < chunks.size() && chunks[next].Offset + chunks[next].Length <= info->size) {
      if (stop_.stop_requested()) return fail(errorf("%s: %w", target_.file->Path, kCanceled));
      if (auto read =
              readAt(partial_, chunks[next].Offset, chunks[next].Length, buffer_, target_.partial);
          !read) {
        return fail(read.error());
      }
      if (sha256Hex(buffer_) != chunks[next].SHA256) break;
      hasher_.update(buffer_);
      length_ += chunks[next].Length;
      ++next;
    }
    return next;
  }

  // Cuts the partial file after the prefix checkPrefix kept, to go on from there.
  Status keepPrefix() {
    if (auto cut = cutTo(partial_, length_); !cut) return cut;
    // Bytes kept from before count as progress again in every attempt that resumes them.
    if (length_ > 0) reportKept(length_, target_.onBytes, target_.onKept);
    return {};
  }

  // Builds the chunks from `first` on: found ones from the old copy, each run of adjacent
  // missing ones with one ranged request.
  Status build(std::size_t first, const Found& found) {
    const auto& chunks = list_.Chunks;
    std::size_t i = first;
    while (i < chunks.size()) {
      if (stop_.stop_requested()) return fail(errorf("%s: %w", target_.file->Path, kCanceled));
      if (auto at = found.find(chunks[i].SHA256); at != found.end()) {
        if (auto copied = copyChunk(chunks[i], at->second); !copied) return copied;
        ++i;
        continue;
      }
      std::size_t last = i;
      while (last + 1 < chunks.size() && !found.contains(chunks[last + 1].SHA256)) ++last;
      if (auto fetched = fetchRun(i, last); !fetched) return fetched;
      i = last + 1;
    }
    return {};
  }

  Received received() { return Received{length_, hasher_.hexDigest()}; }
  qor::File& oldCopy() { return old_; }

 private:
  Status copyChunk(const Chunk& chunk, std::int64_t oldOffset) {
    if (auto read = readAt(old_, oldOffset, chunk.Length, buffer_, target_.oldCopy); !read) {
      return read;
    }
    if (auto written = writeChunk(chunk); !written) return written;
    if (target_.onReused) target_.onReused(chunk.Length);
    return {};
  }

  // One ranged request for chunks first..last, which lie end to end.
  Status fetchRun(std::size_t first, std::size_t last) {
    const auto& chunks = list_.Chunks;
    const File& file = *target_.file;
    const std::int64_t from = chunks[first].Offset;
    const std::int64_t to = chunks[last].Offset + chunks[last].Length - 1;
    const std::string range = std::to_string(from) + "-" + std::to_string(to);
    HttpRequest request{std::string(target_.base) + "/api/patch/files/" + escapePath(file.Path),
                        {{"Range", "bytes=" + range}},
                        target_.stall,
                        sourceFloor(target_.limit)};
    std::size_t current = first;
    buffer_.clear();
    HttpHandler handler;
    handler.onResponse = [&](const HttpResponse& response) -> Status {
      const std::string expected = "bytes " + range + "/" + std::to_string(file.Size);
      if (response.status != 206 || response.header("content-range") != expected) {
        return fail(errorf("%s: range %s answered %s (%s)", file.Path, range, response.statusLine(),
                           response.header("content-range")));
      }
      return {};
    };
    handler.onBody = [&](std::string_view piece) -> Status {
      while (!piece.empty()) {
        if (current > last) return fail(kRangeComplete);
        const Chunk& chunk = chunks[current];
        const auto room = static_cast<std::size_t>(chunk.Length) - buffer_.size();
        const std::string_view part = piece.substr(0, room);
        if (target_.limit && !target_.limit->take(stop_, static_cast<std::int64_t>(part.size()))) {
          return fail(errorf("%s: %w", file.Path, kCanceled));
        }
        buffer_.append(part);
        piece.remove_prefix(part.size());
        if (buffer_.size() < static_cast<std::size_t>(chunk.Length)) continue;
        if (auto written = writeChunk(chunk); !written) return written;
        if (target_.onBytes) target_.onBytes(chunk.Length);
        buffer_.clear();
        ++current;
      }
      return {};
    };
    std::optional<Error> handlerFailure;
    auto answer = http_.get(request, stop_, notingFailure(handler, handlerFailure));
    if (!answer && !(current > last && is(answer.error(), kRangeComplete))) {
      // The handler's own failures are judged as they are; any other is the source's.
      if (handlerFailure && answer.error().sameAs(*handlerFailure)) return fail(answer.error());
      return fail(transportFailure(answer.error()));
    }
    if (current <= last) {
      return fail(
          errorf("%s: range %s: answer ended after %d bytes", file.Path, range,
                 chunks[current].Offset - from + static_cast<std::int64_t>(buffer_.size())));
    }
    return {};
  }

  // Writes the chunk held in buffer_ when its digest is the list's.
  Status writeChunk(const Chunk& chunk) {
    if (sha256Hex(buffer_) != chunk.SHA256) {
      return fail(
          errorf("%s: chunk at %d does not match its digest", target_.file->Path, chunk.Offset));
    }
    if (auto written = partial_.write(buffer_); !written) return fail(writeErr(written.error()));
    hasher_.update(buffer_);
    length_ += chunk.Length;
    return {};
  }

  std::stop_token stop_;
  HttpClient& http_;
  const DeltaTarget& target_;
  const ChunkList& list_;
  qor::File partial_;
  qor::File old_;
  Sha256 hasher_;
  std::int64_t length_ = 0;  // of the partial file, all of it checked
  std::string buffer_;       // one chunk
};

Wanted digestsFrom(const ChunkList& list, std::size_t first) {
  Wanted wanted;
  for (std::size_t i = first; i < list.Chunks.size(); ++i) wanted.insert(list.Chunks[i].SHA256);
  return wanted;
}

}  // namespace

bool deltaApplies(const File& file, const std::string& oldCopy) {
  if (file.Size < kChunkListMinFileSize) return false;
  auto info = statPath(oldCopy);
  return info && info->type == FileType::kRegular && info->size > 0 &&
         info->size <= file.Size * kDeltaMaxOldCopyFactor;
}

Result<Received> fetchDelta(std::stop_token stop, HttpClient& http, const DeltaTarget& target) {
  auto list = fetchChunkList(stop, http, target);
  if (!list) return fail(list.error());
  Builder builder(stop, http, target, *list);
  if (auto opened = builder.open(); !opened) return fail(opened.error());
  auto first = builder.checkPrefix();
  if (!first) return fail(first.error());
  auto found = findInOldCopy(stop, builder.oldCopy(), target.oldCopy, digestsFrom(*list, *first),
                             target.file->Size * kDeltaMaxOldCopyFactor);
  if (!found) return fail(found.error());
  // With nothing to reuse the whole download does the same work more simply, and resumes the
  // partial file exactly where it ends.
  if (found->empty() && *first < list->Chunks.size()) {
    return fail(errorf("%s: the old copy shares no chunk with the new file", target.file->Path));
  }
  if (auto kept = builder.keepPrefix(); !kept) return fail(kept.error());
  if (auto built = builder.build(*first, *found); !built) return fail(built.error());
  return builder.received();
}

Result<Received> fetchPartOrDelta(std::stop_token stop, HttpClient& http,
                                  const DeltaTarget& target) {
  const File& file = *target.file;
  if (deltaApplies(file, target.oldCopy)) {
    auto built = fetchDelta(stop, http, target);
    if (built || is(built.error(), kCanceled)) return built;
  }
  // What a failed delta left is a prefix of the new file, which the whole download resumes.
  return fetchPart(std::move(stop), http, target.base, target.partial, target.onBytes, file,
                   target.stall, target.limit, target.onKept);
}

Result<Received> fetchAttempt(std::stop_token stop, HttpClient& http, const DeltaTarget& target,
                              bool nextSource, bool& deltaLeft) {
  const File& file = *target.file;
  if (deltaLeft && deltaApplies(file, target.oldCopy)) {
    auto built = fetchDelta(stop, http, target);
    if (built || is(built.error(), kCanceled) ||
        (nextSource && is(built.error(), ErrSourceTransfer))) {
      return built;
    }
  }
  deltaLeft = false;
  return fetchPart(std::move(stop), http, target.base, target.partial, target.onBytes, file,
                   target.stall, target.limit, target.onKept);
}

}  // namespace qor::patcher
