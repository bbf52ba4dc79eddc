#include "patcher/sources.h"

#include <utility>

#include "base/format.h"
#include "base/http_client.h"
#include "patcher/errors.h"

namespace qor::patcher {

const Error ErrSourceFailed("patcher: source failed");

Sources::Sources(std::vector<std::string> mirrors, std::string apiBase)
    : bases_(std::move(mirrors)) {
  bases_.push_back(std::move(apiBase));
}

Sources::Sources(std::string apiBase) : Sources({}, std::move(apiBase)) {}

bool movesToNextSource(const Error& err, bool fromAPIBase) {
  if (is(err, kCanceled)) return false;
  if (is(err, ErrFileBeingUpdated)) return !fromAPIBase;
  return is(err, ErrSourceFailed) || is(err, ErrChecksumMismatch);
}

Error answerFailure(std::string_view what, const HttpResponse& response) {
  if (response.status == 503) return errorf("%s: %w", what, ErrFileBeingUpdated);
  Error plain(format("%s: %s", what, response.statusLine()));
  if (response.status == 404 || response.status >= 500) {
    return Error(plain.message(), {ErrSourceFailed});
  }
  return plain;
}

Error transportFailure(const Error& err) {
  if (is(err, kCanceled)) return err;
  return Error(err.message(), {err, ErrSourceFailed});
}

SourceCursor::SourceCursor(const Sources& sources, int apiBaseAttempts)
    : sources_(sources), apiBaseAttempts_(apiBaseAttempts) {}

bool SourceCursor::failed(const Error& err) {
  ++failuresHere_;
  if (onAPIBase()) return failuresHere_ < apiBaseAttempts_;
  if (movesToNextSource(err, false) || failuresHere_ >= kMirrorAttempts) {
    ++index_;
    failuresHere_ = 0;
  }
  return true;
}

}  // namespace qor::patcher
