#include "endpoint/endpoint.h"

#include "base/format.h"

namespace qor::endpoint {
namespace {

const Error kHostEmpty("endpoint: host is empty");

bool isValidPort(std::int64_t port) { return port >= 1 && port <= 65535; }

void trimTrailingSlashes(std::string& url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
}

}  // namespace

bool isMirrorURL(std::string_view url) {
  if (url.size() > kMaxMirrorBytes) return false;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (url.starts_with(scheme) && url.size() > scheme.size()) return true;
  }
  return false;
}

Result<Endpoint> Endpoint::normalize() const {
  if (Host.empty()) return fail(kHostEmpty);
  for (const std::int64_t port : {LoginPort, GamePort}) {
    if (!isValidPort(port)) return fail(format("endpoint: invalid port %d", port));
  }
  if (Mirrors.size() > kMaxMirrors)
    return fail(format("endpoint: more than %d mirrors", kMaxMirrors));
  Endpoint normalized = *this;
  trimTrailingSlashes(normalized.APIBase);
  for (std::string& mirror : normalized.Mirrors) {
    trimTrailingSlashes(mirror);
    if (!isMirrorURL(mirror)) return fail(format("endpoint: invalid mirror %q", mirror));
  }
  return normalized;
}

Endpoint DefaultEndpoint() {
  return Endpoint{
      .Host = "127.0.0.1",
      .LoginPort = 15000,
      .GamePort = 15100,
      .APIBase = "http://127.0.0.1:15200",
  };
}

}  // namespace qor::endpoint
