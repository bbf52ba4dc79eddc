#include "endpoint/endpoint.h"

#include "base/format.h"

namespace qor::endpoint {
namespace {

const Error kHostEmpty("endpoint: host is empty");

bool isValidPort(std::int64_t port) { return port >= 1 && port <= 65535; }

}  // namespace

Result<Endpoint> Endpoint::normalize() const {
  if (Host.empty()) return fail(kHostEmpty);
  for (const std::int64_t port : {LoginPort, GamePort}) {
    if (!isValidPort(port)) return fail(format("endpoint: invalid port %d", port));
  }
  Endpoint normalized = *this;
  while (!normalized.APIBase.empty() && normalized.APIBase.back() == '/') {
    normalized.APIBase.pop_back();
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
