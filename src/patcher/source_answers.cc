// How a source's answers and transport failures count against it: the part of the sources' code
// that reads the HTTP client's answers.
#include "base/format.h"
#include "base/http_client.h"
#include "patcher/errors.h"
#include "patcher/sources.h"

namespace qor::patcher {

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
  return Error(err.message(), {err, ErrSourceFailed, ErrSourceTransfer});
}

}  // namespace qor::patcher
