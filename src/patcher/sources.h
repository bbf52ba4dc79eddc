// Where the bytes of a release's files may come from: the mirrors in the order given, then the
// API base, which alone serves the manifest and its signature. A mirror needs no trust, since
// every byte is judged by the manifest's digests; it only has to be tried in turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qor {
struct HttpResponse;
}

namespace qor::patcher {

// A failure of the source rather than of this machine: no connection (refused, reset, name not
// resolved, timed out or stalled) or an answer of 404 or 5xx but 503. Its message is the
// underlying one, unchanged.
extern const Error ErrSourceFailed;

// Of the failures of a source, those of the transfer itself: no connection, a time-out (headers
// that never come, a stall, a body slower than the floor), a reset. Also ErrSourceFailed.
extern const Error ErrSourceTransfer;

// Whether `err` counts against the source that caused it for the rest of the run: a failed
// transfer (ErrSourceTransfer) or wrong bytes (ErrChecksumMismatch). A missing file or a
// server's error answer does not: a mirror still being filled serves the files it has.
[[nodiscard]] bool countsAgainstSource(const Error& err);

// The bases that serve "/api/patch/files/…" and "/api/patch/chunks/…", in the order to try them,
// and the record of the run's failures that counts against each. A mirror with
// kFailuresToSkip of them is skipped for the rest of the run, by every file and every worker:
// without the record a mirror that takes its time to fail would cost that time once per file.
// The API base is never skipped. One Sources serves one run, both its passes; any thread may
// use it.
class Sources {
 public:
  static constexpr int kFailuresToSkip = 2;

  // `mirrors` in order, then `apiBase`; every base without a trailing "/".
  Sources(std::vector<std::string> mirrors, std::string apiBase);
  // The API base alone: how the engine fetches without mirrors.
  explicit Sources(std::string apiBase);
  Sources(const Sources&) = delete;
  Sources& operator=(const Sources&) = delete;

  // At least one: the API base is always the last.
  [[nodiscard]] std::size_t size() const { return bases_.size(); }
  [[nodiscard]] const std::string& base(std::size_t index) const { return bases_.at(index); }
  [[nodiscard]] bool isAPIBase(std::size_t index) const { return index + 1 == bases_.size(); }

  // Records that an attempt at the source `index` failed with `err`; only failures that count
  // against it (see countsAgainstSource) bring it nearer to being skipped.
  void recordFailure(std::size_t index, const Error& err);
  // Whether the source `index` is skipped for the rest of the run; never the API base.
  [[nodiscard]] bool skipped(std::size_t index) const;
  // The first source from `index` on that is not skipped (at worst the API base).
  [[nodiscard]] std::size_t firstUsable(std::size_t index) const;

 private:
  std::vector<std::string> bases_;
  std::unique_ptr<std::atomic<int>[]> failures_;  // one count per base
};

// True when the request to a source that failed with `err` is worth sending to the next
// source: the failure wraps ErrSourceFailed or ErrChecksumMismatch, or it is a mirror's 503
// (ErrFileBeingUpdated). From the API base a 503 keeps its meaning: the release is being
// switched, and the run's second pass fetches the file again. Local failures (writing,
// permissions) and cancellation stay where they are.
[[nodiscard]] bool movesToNextSource(const Error& err, bool fromAPIBase);

// The failure an unusable answer means, "<what>: <status line>": a 503 is ErrFileBeingUpdated,
// a 404 or any other 5xx wraps ErrSourceFailed, any other status is unclassified.
[[nodiscard]] Error answerFailure(std::string_view what, const HttpResponse& response);

// A transport failure (what HttpClient::get returns when no handler failed) as ErrSourceFailed
// and ErrSourceTransfer, its message and kinds (kTimeout, kCanceled) kept. A cancellation is
// returned unchanged.
[[nodiscard]] Error transportFailure(const Error& err);

// The source of each attempt at one file, skipped sources left out. A mirror is left after a
// failure that moves on, after kMirrorAttempts failures of any kind, or once it is skipped; the
// API base then gets `apiBaseAttempts` attempts, whatever their failures, exactly as when there
// are no mirrors. Every failure is recorded in `sources`. One cursor serves one file, on one
// thread.
class SourceCursor {
 public:
  static constexpr int kMirrorAttempts = 2;

  SourceCursor(Sources& sources, int apiBaseAttempts);

  [[nodiscard]] const std::string& base() const { return sources_.base(index_); }
  [[nodiscard]] std::size_t index() const { return index_; }
  [[nodiscard]] bool onAPIBase() const { return sources_.isAPIBase(index_); }

  // Records a failed attempt and chooses the source of the next one; false when none is left.
  [[nodiscard]] bool failed(const Error& err);

 private:
  Sources& sources_;
  int apiBaseAttempts_;
  std::size_t index_;
  int failuresHere_ = 0;
};

}  // namespace qor::patcher
