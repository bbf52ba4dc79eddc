#include "patcher/download.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "base/file.h"
#include "base/file_io.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/path.h"
#include "base/sha256.h"
#include "patcher/delta.h"
#include "patcher/errors.h"
#include "patcher/file_ops.h"
#include "patcher/paths.h"
#include "patcher/rate_limit.h"

namespace qor::patcher {
namespace {

// A 503 ends them only from the API base: a mirror's is that mirror's trouble, not a release
// being switched.
bool endsAttempts(const Error& err, bool fromAPIBase) {
  return is(err, ErrNoWritePermission) || is(err, kCanceled) ||
         (fromAPIBase && is(err, ErrFileBeingUpdated));
}

// The status of a file answer: the offset the body starts at, or the failure it means. A 206
// must go on from the asked offset: bytes from elsewhere would be judged, and blamed, only
// once another source had added to them.
Result<std::int64_t> startOffset(const HttpResponse& response, std::int64_t requested,
                                 const File& file) {
  switch (response.status) {
    case 200:
      return 0;
    case 206: {
      const std::string range = response.header("content-range");
      if (!range.starts_with("bytes " + std::to_string(requested) + "-")) {
        return fail(errorf("%s: %w (range from byte %d answered with %q)", file.Path,
                           ErrChecksumMismatch, requested, range));
      }
      return requested;
    }
    default:
      return fail(answerFailure(file.Path, response));
  }
}

// The destination whose partial file `partial` is: the old copy a delta builds from.
std::string oldCopyOf(const std::string& partial) {
  return partial.ends_with(kPartialSuffix)
             ? partial.substr(0, partial.size() - kPartialSuffix.size())
             : std::string();
}

}  // namespace

HttpHandler notingFailure(const HttpHandler& handler, std::optional<Error>& failure) {
  auto noted = [&failure](Status status) {
    if (!status && !failure) failure = status.error();
    return status;
  };
  return HttpHandler{
      [&handler, noted](const HttpResponse& response) {
        return noted(handler.onResponse(response));
      },
      [&handler, noted](std::string_view chunk) { return noted(handler.onBody(chunk)); }};
}

std::int64_t sourceFloor(const RateLimit* limit) {
  const std::int64_t rate = limit ? limit->rate() : 0;
  if (rate > 0 && rate / 2 < kMinSourceBytesPerSecond) return std::max<std::int64_t>(rate / 2, 1);
  return kMinSourceBytesPerSecond;
}

Status Download(std::stop_token stop, HttpClient& http, std::string_view apiBase,
                const std::string& root, const ByteCallback& onBytes, const File& file,
                std::chrono::milliseconds stall) {
  auto dest = SafePath(root, file.Path);
  if (!dest) return fail(dest.error());
  Sources sources{std::string(apiBase)};
  return downloadTo(std::move(stop), http, sources, *dest, onBytes, file, stall);
}

Result<std::string> DownloadPartial(std::stop_token stop, HttpClient& http, Sources& sources,
                                    const std::string& root, const ByteCallback& onBytes,
                                    const File& file, std::chrono::milliseconds stall,
                                    RateLimit* limit, const ByteCallback& onReused,
                                    const ByteCallback& onKept) {
  auto dest = SafePath(root, file.Path);
  if (!dest) return fail(dest.error());
  if (auto made = makeDirs(dirName(*dest)); !made) return fail(writeErr(made.error()));
  const std::string partial = *dest + std::string(kPartialSuffix);
  if (auto got = fetchVerified(std::move(stop), http, sources, partial, onBytes, file, stall, limit,
                               onReused, onKept);
      !got) {
    return fail(got.error());
  }
  return dest;
}

Status downloadTo(std::stop_token stop, HttpClient& http, Sources& sources, const std::string& dest,
                  const ByteCallback& onBytes, const File& file, std::chrono::milliseconds stall,
                  RateLimit* limit, const ByteCallback& onReused, const ByteCallback& onKept) {
  if (auto made = makeDirs(dirName(dest)); !made) return fail(writeErr(made.error()));
  const std::string partial = dest + std::string(kPartialSuffix);
  if (auto got = fetchVerified(std::move(stop), http, sources, partial, onBytes, file, stall, limit,
                               onReused, onKept);
      !got) {
    return got;
  }
  // The rename must not put in place a file whose data is not yet on disk.
  if (auto flushed = flushFile(partial); !flushed) return fail(writeErr(flushed.error()));
  return replace(partial, dest);
}

Status fetchVerified(std::stop_token stop, HttpClient& http, Sources& sources,
                     const std::string& partial, const ByteCallback& onBytes, const File& file,
                     std::chrono::milliseconds stall, RateLimit* limit,
                     const ByteCallback& onReused, const ByteCallback& onKept) {
  SourceCursor source(sources, kDownloadAttempts);
  bool deltaLeft = true;
  while (true) {
    if (stop.stop_requested()) return fail(kCanceled);
    // The API base has no source after it to leave a delta to: there a failed delta falls back
    // to the whole download at once, as it does without mirrors.
    auto received = fetchAttempt(stop, http,
                                 DeltaTarget{source.base(), oldCopyOf(partial), partial, &file,
                                             onBytes, onReused, stall, limit, onKept},
                                 !source.onAPIBase(), deltaLeft);
    Status judged = received ? verify(partial, file, *received) : fail(received.error());
    if (judged) return {};
    if (endsAttempts(judged.error(), source.onAPIBase())) return judged;
    if (!source.failed(judged.error())) return judged;
  }
}

Result<Received> fetchPart(std::stop_token stop, HttpClient& http, std::string_view base,
                           const std::string& partial, const ByteCallback& onBytes,
                           const File& file, std::chrono::milliseconds stall, RateLimit* limit,
                           const ByteCallback& onKept) {
  auto opened = openPartial(partial, file.SHA256);
  if (!opened) return fail(writeErr(opened.error()));
  qor::File out = std::move(*opened);
  auto info = out.info();
  if (!info) return fail(info.error());

  // Sha256 can be neither copied nor moved: an answer that starts over gets a new one in place.
  std::optional<Sha256> hasher;
  hasher.emplace();
  const std::int64_t held = info->size;
  std::int64_t start = held > file.Size ? 0 : held;
  if (start == file.Size && file.Size > 0) {
    if (auto hashed = hashPrefix(out, start, *hasher, partial, stop); !hashed) {
      return fail(hashed.error());
    }
    reportKept(start, onBytes, onKept);
    return Received{start, hasher->hexDigest()};
  }

  HttpRequest request{std::string(base) + "/api/patch/files/" + escapePath(file.Path),
                      {},
                      stall,
                      sourceFloor(limit)};
  if (start > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(start) + "-");

  std::int64_t length = start;  // of the partial file as written so far
  bool discard = false;         // the answer's bytes belong to no copy worth resuming
  HttpHandler handler;
  handler.onResponse = [&](const HttpResponse& response) -> Status {
    auto offset = startOffset(response, start, file);
    if (!offset) {
      // A source that answers a range with other bytes would do so again: without the partial
      // file the next attempt asks for the whole file, which such a source can serve.
      discard = is(offset.error(), ErrChecksumMismatch);
      return fail(offset.error());
    }
    start = length = *offset;
    if (auto cut = cutTo(out, start); !cut) return cut;
    // The kept bytes are hashed once, only when the answer goes on from them.
    hasher.emplace();
    if (auto hashed = hashPrefix(out, start, *hasher, partial, stop); !hashed) return hashed;
    // Bytes kept from before count as progress again in every attempt that resumes them.
    if (start > 0) reportKept(start, onBytes, onKept);
    return {};
  };
  bool overlong = false;
  handler.onBody = [&](std::string_view chunk) -> Status {
    // A body longer than the file cannot be it: keep what fits, to be judged as soon as the
    // transfer ends, and end it now rather than write (and fetch again) whatever the service
    // goes on sending.
    const auto room = static_cast<std::size_t>(file.Size - length);
    const bool past = chunk.size() > room;
    if (past) chunk = chunk.substr(0, room);
    if (limit && !limit->take(stop, static_cast<std::int64_t>(chunk.size()))) {
      return fail(errorf("%s: %w", file.Path, kCanceled));
    }
    if (auto written = out.write(chunk); !written) return fail(writeErr(written.error()));
    hasher->update(chunk);
    length += static_cast<std::int64_t>(chunk.size());
    if (onBytes && !chunk.empty()) onBytes(static_cast<std::int64_t>(chunk.size()));
    if (past) {
      overlong = true;
      return fail(errorf("%s: %w (answer longer than %d bytes)", file.Path, ErrChecksumMismatch,
                         file.Size));
    }
    return {};
  };
  std::optional<Error> handlerFailure;
  // A copy: the body handler waits on the same token while the limit holds the transfer back.
  auto answer = http.get(request, stop, notingFailure(handler, handlerFailure));
  if (!answer && overlong) {
    // Judged now, against the source that sent it: kept for the next attempt, a wrong copy
    // would be blamed on whichever source that attempt used.
    Received received{length, hasher->hexDigest()};
    if (received.length == file.Size && received.sha256 == file.SHA256) return received;
    discard = true;
  }
  if (discard) {
    (void)removeFile(partial);
    return fail(answer.error());
  }
  if (!answer) {
    // The handler's own failures are judged as they are; any other is the source's.
    if (handlerFailure && answer.error().sameAs(*handlerFailure)) return fail(answer.error());
    return fail(transportFailure(answer.error()));
  }
  return Received{length, hasher->hexDigest()};
}

}  // namespace qor::patcher
