// Bringing one manifest file into the client folder: a resumable ranged download into a
// partial file beside the destination, hashed as it arrives and judged by its length and
// digest, then a flush and a rename.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "patcher/manifest.h"
#include "patcher/partial_file.h"
#include "patcher/sources.h"

namespace qor {
class HttpClient;
struct HttpHandler;
}  // namespace qor

namespace qor::patcher {

class RateLimit;

inline constexpr int kDownloadAttempts = 3;
// How long a file's answer may stay silent once its headers are in.
inline constexpr std::chrono::milliseconds kStallTimeout{30'000};
// The slowest a source may send, averaged over each stall time-out: a source that sends a byte
// now and then, never silent for long, must fail like a silent one rather than hold the update.
inline constexpr std::int64_t kMinSourceBytesPerSecond = 8 << 10;

// The speed floor of a source's answers (see HttpRequest::minBytesPerSecond): the floor, or half
// the download limit when that is lower, so that a limit the player set well below it cannot
// make every source look broken. The limit's rate is read when a request starts.
[[nodiscard]] std::int64_t sourceFloor(const RateLimit* limit);

// `handler`, keeping a copy of the first failure it returns in `failure`, so that a failed
// request can tell the handler's failures from the transport's.
[[nodiscard]] HttpHandler notingFailure(const HttpHandler& handler, std::optional<Error>& failure);

// Resolves the destination with SafePath (returning its refusal unchanged) and runs downloadTo
// with the API base as the only source.
[[nodiscard]] Status Download(std::stop_token stop, HttpClient& http, std::string_view apiBase,
                              const std::string& root, const ByteCallback& onBytes,
                              const File& file, std::chrono::milliseconds stall = kStallTimeout);

// Resolves the destination with SafePath (returning its refusal unchanged), makes its folder and
// runs fetchVerified into "<dest>.qorpart", which is left unflushed beside the destination for a
// Committer to put in place. Returns the destination.
[[nodiscard]] Result<std::string> DownloadPartial(std::stop_token stop, HttpClient& http,
                                                  Sources& sources, const std::string& root,
                                                  const ByteCallback& onBytes, const File& file,
                                                  std::chrono::milliseconds stall = kStallTimeout,
                                                  RateLimit* limit = nullptr,
                                                  const ByteCallback& onReused = nullptr,
                                                  const ByteCallback& onKept = nullptr);

// fetchVerified into "<dest>.qorpart", then a flush of that file and replace: one file put in
// place on its own (the update run flushes its files in groups instead, see Committer).
// `onReused` and `onKept` as for fetchVerified.
[[nodiscard]] Status downloadTo(std::stop_token stop, HttpClient& http, Sources& sources,
                                const std::string& dest, const ByteCallback& onBytes,
                                const File& file, std::chrono::milliseconds stall = kStallTimeout,
                                RateLimit* limit = nullptr, const ByteCallback& onReused = nullptr,
                                const ByteCallback& onKept = nullptr);

// Attempts of fetchPart + verify into `partial`, each from the source a SourceCursor chooses:
// every mirror not skipped in turn (left after a failure that moves on, or its second failure
// of another kind), then kDownloadAttempts attempts from the API base, as without mirrors; every
// failure is recorded in `sources`. On success the partial file holds a copy whose length and
// digest are the file's, not yet flushed to disk. Permission failures, the API base's 503 (a
// file being republished) and cancellation end the attempts at once. A stalled (or too slow)
// transfer fails its attempt like a cut connection, so the next one resumes it, from the same
// source or the next: the digest judges the bytes of all. Returns the last attempt's failure.
// A large file whose destination (`partial` without its suffix) holds an older copy is built
// from that copy where it can (see fetchAttempt), on the first source that answers;
// `onReused` receives the counts of bytes taken from the old copy, which onBytes does not, and
// `onKept` those a partial file kept from before (see reportKept).
[[nodiscard]] Status fetchVerified(std::stop_token stop, HttpClient& http, Sources& sources,
                                   const std::string& partial, const ByteCallback& onBytes,
                                   const File& file,
                                   std::chrono::milliseconds stall = kStallTimeout,
                                   RateLimit* limit = nullptr,
                                   const ByteCallback& onReused = nullptr,
                                   const ByteCallback& onKept = nullptr);

// One request to the source `base` into the partial file: resumes from its length with an
// open-ended range, starts over on a 200 answer or when the partial file is longer than the file,
// and asks nothing when it already holds exactly the file's length. The bytes are hashed as they
// are written; bytes kept from before are read and hashed once, when an answer resumes them (or,
// without a request, when they are the whole file), so the digest is that of the partial file. An
// answer silent for `stall` once its headers are in fails with a time-out (kTimeout); a failed
// transport and an answer of 404 or 5xx wrap ErrSourceFailed, a 503 is ErrFileBeingUpdated
// (see answerFailure); an answer slower than sourceFloor is a time-out too. A 206 whose
// Content-Range does not start at the asked offset fails with ErrChecksumMismatch before
// anything is written and, as wrong bytes do, deletes the partial file, so that the next
// attempt asks for the whole file (which a source that cannot resume still serves). The partial
// file never grows past the file's size: an answer that goes on past it is judged at once, when it
// has brought the partial file to the size: a right copy is the result, a wrong one is deleted and
// fails with ErrChecksumMismatch, so that the source that sent it takes the blame and the next
// attempt starts clean. Nothing is flushed. With a `limit`, every chunk received is drawn from it
// before it is written: the transfer is held back while the limit owes time (which is not counted
// as the service's silence), and a stop ends it at once with kCanceled. Bytes kept from before
// are reported through reportKept, once in every attempt that resumes them.
[[nodiscard]] Result<Received> fetchPart(std::stop_token stop, HttpClient& http,
                                         std::string_view base, const std::string& partial,
                                         const ByteCallback& onBytes, const File& file,
                                         std::chrono::milliseconds stall = kStallTimeout,
                                         RateLimit* limit = nullptr,
                                         const ByteCallback& onKept = nullptr);

}  // namespace qor::patcher
