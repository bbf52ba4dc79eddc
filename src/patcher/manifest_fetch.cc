// Fetching the manifest and its signature from the service: the part of the manifest's code
// that goes through the HTTP client.
#include <utility>

#include "base/format.h"
#include "base/http_client.h"
#include "patcher/errors.h"
#include "patcher/manifest.h"
#include "patcher/signature.h"

namespace qor::patcher {
namespace {

// A signature is 88 characters of base64 and a line end; room for blanks, no more.
constexpr std::size_t kSignatureLimit = 4u << 10;

// The signature served beside the manifest: its text, or why it cannot be had.
Result<std::string> fetchSignature(std::stop_token stop, HttpClient& http, std::string_view apiBase,
                                   std::chrono::milliseconds stall) {
  const HttpRequest request{std::string(apiBase) + "/api/patch/manifest.sig", {}, stall};
  auto answer = http.getBody(request, std::move(stop), kSignatureLimit);
  if (!answer) return fail(errorf("manifest signature: %w", answer.error()));
  auto& [response, body] = *answer;
  // A service in trouble is unreachable, as with the manifest; any other refusal means the
  // release is not signed where it is served.
  if (response.status >= 500) return fail(errorf("manifest signature: %s", response.statusLine()));
  if (response.status != 200) {
    return fail(errorf("%w: signature: %s", ErrUntrusted, response.statusLine()));
  }
  return std::move(body);
}

}  // namespace

Result<FetchedManifest> FetchManifest(std::stop_token stop, HttpClient& http,
                                      std::string_view apiBase, std::string_view etag,
                                      std::chrono::milliseconds stall,
                                      const ReleasePublicKey* key) {
  HttpRequest request{std::string(apiBase) + "/api/patch/manifest", {}, stall};
  if (!etag.empty()) request.headers.emplace_back("If-None-Match", std::string(etag));
  auto answer = http.getBody(request, stop, kManifestAnswerLimit);
  if (!answer) return fail(answer.error());
  auto& [response, body] = *answer;

  FetchedManifest fetched;
  if (response.status == 304) {
    fetched.notModified = true;
    fetched.etag = std::string(etag);
    return fetched;
  }
  if (response.status != 200) return fail(errorf("manifest: %s", response.statusLine()));
  if (key) {
    // Nothing of an unsigned body is read, not even its JSON.
    auto signature = fetchSignature(std::move(stop), http, apiBase, stall);
    if (!signature) return fail(signature.error());
    if (auto checked = key->verify(body, *signature); !checked) {
      return fail(errorf("%w: %w", ErrUntrusted, checked.error()));
    }
    fetched.signature = std::move(*signature);
  }
  auto manifest = decodeManifest(body);
  if (!manifest) return fail(errorf("manifest: %w", manifest.error()));
  fetched.manifest = std::move(*manifest);
  fetched.etag = response.header("etag");
  if (key) fetched.text = std::move(body);
  return fetched;
}

}  // namespace qor::patcher
