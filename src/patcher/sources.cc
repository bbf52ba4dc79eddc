/*
 * Keeps one failure count per base and uses it to choose where each attempt at a file goes. A
 * SourceCursor records every failure in the shared Sources, then stays, moves on or gives up. The
 * list of bases is fixed once constructed, so only the atomic counts change under concurrent
 * workers.
 */
#include "patcher/sources.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "patcher/errors.h"

namespace qor::patcher {

const Error ErrSourceFailed("patcher: source failed");
const Error ErrSourceTransfer("patcher: source transfer failed");

bool countsAgainstSource(const Error& err) {
  if (is(err, kCanceled)) return false;
  return is(err, ErrSourceTransfer) || is(err, ErrChecksumMismatch);
}

Sources::Sources(std::vector<std::string> mirrors, std::string apiBase)
    : bases_(std::move(mirrors)) {
  // Last place is what marks the API base: isAPIBase goes by position, and size() - 1 in
  // firstUsable cannot wrap.
  bases_.push_back(std::move(apiBase));
  failures_ = std::make_unique<std::atomic<int>[]>(bases_.size());
}

Sources::Sources(std::string apiBase) : Sources({}, std::move(apiBase)) {}

void Sources::recordFailure(std::size_t index, const Error& err) {
  if (index < bases_.size() && countsAgainstSource(err)) ++failures_[index];
}

bool Sources::skipped(std::size_t index) const {
  return !isAPIBase(index) && failures_[index].load() >= kFailuresToSkip;
}

std::size_t Sources::firstUsable(std::size_t index) const {
  while (index + 1 < bases_.size() && skipped(index)) ++index;
  return std::min(index, bases_.size() - 1);
}

bool movesToNextSource(const Error& err, bool fromAPIBase) {
  if (is(err, kCanceled)) return false;
  if (is(err, ErrFileBeingUpdated)) return !fromAPIBase;
  return is(err, ErrSourceFailed) || is(err, ErrChecksumMismatch);
}

SourceCursor::SourceCursor(Sources& sources, int apiBaseAttempts)
    : sources_(sources), apiBaseAttempts_(apiBaseAttempts), index_(sources.firstUsable(0)) {}

bool SourceCursor::failed(const Error& err) {
  // Recorded before skipped() is asked below, so this failure can itself tip the mirror over.
  sources_.recordFailure(index_, err);
  ++failuresHere_;
  // With apiBaseAttempts_ at 3, the first two failures return true and the third false.
  if (onAPIBase()) return failuresHere_ < apiBaseAttempts_;
  // Skipped also when other files' failures tipped it over while this attempt ran.
  if (movesToNextSource(err, false) || failuresHere_ >= kMirrorAttempts ||
      sources_.skipped(index_)) {
    index_ = sources_.firstUsable(index_ + 1);
    // The next source starts with its full number of attempts.
    failuresHere_ = 0;
  }
  return true;
}

}  // namespace qor::patcher
