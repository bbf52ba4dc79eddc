// Building a changed large file from the copy already on disk: the chunks of the new file that
// the old copy holds are copied from it, and only the others are fetched, with ranged requests
// for runs of adjacent missing chunks. The result lands in the same partial file as a whole
// download and is judged by the same check, so a delta that goes wrong costs only its own bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "patcher/download.h"
#include "patcher/manifest.h"

namespace qor {
class HttpClient;
}

namespace qor::patcher {

class RateLimit;

// The old copy is read at most this many times the new file's size: a copy that has grown far
// past it costs more to cut than it could save.
inline constexpr std::int64_t kDeltaMaxOldCopyFactor = 4;

struct DeltaTarget {
  std::string base;     // the source the file's attempt is on, without a trailing "/"
  std::string oldCopy;  // the destination, still holding the previous version
  std::string partial;  // where the new file is built
  const File* file = nullptr;
  // Counts of bytes that have newly become part of the partial file through a transfer (and,
  // as for a whole download, the kept prefix of a resumed partial file).
  ByteCallback onBytes;
  // Counts of bytes taken from the old copy: part of the file, not transferred.
  ByteCallback onReused;
  std::chrono::milliseconds stall = kStallTimeout;
  RateLimit* limit = nullptr;
  // Counts of bytes of a resumed partial file kept from before (see reportKept).
  ByteCallback onKept;
};

// Whether a delta is worth trying for `file`: it is large enough to have a chunk list and an old
// copy of it that is not too large lies at `oldCopy`.
bool deltaApplies(const File& file, const std::string& oldCopy);

// Builds the new file in the partial file from the old copy and ranged requests of the missing
// chunks, and returns what the partial file holds, as fetchPart does. The partial file is
// written strictly in file order and each chunk is checked against its digest before it is
// written, so whatever it holds at any moment is a prefix of the new file: a resumed delta
// keeps the chunks of it that still check out and goes on from there. Fails without a usable
// chunk list (missing, too large, not the manifest's size and digest), on any answer but a 206
// with the asked Content-Range, on a chunk that does not match, when the old copy holds none of
// the chunks still to build (before touching the partial file), with a time-out after `stall`
// of silence or an answer slower than sourceFloor, and with kCanceled once `stop` is requested.
// A failed transfer of the list or of a range wraps ErrSourceTransfer (see transportFailure).
// Received range bytes are drawn from `limit` before they are written; reused bytes are not.
[[nodiscard]] Result<Received> fetchDelta(std::stop_token stop, HttpClient& http,
                                          const DeltaTarget& target);

// fetchDelta when it applies, falling back on any failure but a cancellation to fetchPart,
// which resumes from the verified prefix the delta left; otherwise fetchPart alone.
[[nodiscard]] Result<Received> fetchPartOrDelta(std::stop_token stop, HttpClient& http,
                                                const DeltaTarget& target);

// One attempt of several at a file, each on its own source (see fetchVerified): while
// `deltaLeft`, fetchPartOrDelta, except that when `nextSource` (another source follows this
// one) a delta whose source did not answer or stopped answering (ErrSourceTransfer: no
// connection, a time-out, a stall, too slow) fails the attempt as it is and leaves `deltaLeft`
// set, so that the next source builds the file from the old copy in its place. The partial file
// then holds only checked chunks of the new file, which that delta keeps. Once fetchPart has run
// (the delta did not apply, or failed on an answer: no usable chunk list, wrong bytes, a wrong
// range; or on the last source), `deltaLeft` is cleared: the partial file may then hold bytes no
// chunk vouches for, and the whole download goes on from them.
[[nodiscard]] Result<Received> fetchAttempt(std::stop_token stop, HttpClient& http,
                                            const DeltaTarget& target, bool nextSource,
                                            bool& deltaLeft);

}  // namespace qor::patcher
