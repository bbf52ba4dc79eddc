/*
 * Checks and tidies endpoint records, judges mirror URLs and strips credentials from URLs quoted
 * in errors. Both normalize methods run normalized(), which works on a copy and leaves the record
 * alone: a null list makes a refused mirror fatal, a given one collects the error and the loop
 * goes on. Mirror checks and credential removal both cut the URL with splitURL, so they agree on
 * where the authority ends.
 */
#include "endpoint/endpoint.h"

#include <algorithm>

#include "base/format.h"

namespace qor::endpoint {
namespace {

const Error kHostEmpty("endpoint: host is empty");

bool isValidPort(std::int64_t port) { return port >= 1 && port <= 65535; }

void trimTrailingSlashes(std::string& url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
}

// The parts of an "http://" or "https://" URL.
struct URLParts {
  std::string_view scheme;     // "http://" or "https://"
  std::string_view authority;  // [userinfo@]host[:port]
  std::string_view rest;       // from the first "/", "?" or "#" after the authority on
};

// False for any other text, the bare scheme included.
bool splitURL(std::string_view url, URLParts& parts) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (!url.starts_with(scheme) || url.size() == scheme.size()) continue;
    const std::string_view after = url.substr(scheme.size());
    const std::size_t end = std::min(after.find_first_of("/?#"), after.size());
    // The last two views point into `url`, so `parts` must not outlive it.
    parts = {scheme, after.substr(0, end), after.substr(end)};
    return true;
  }
  return false;
}

}  // namespace

Status checkMirrorURL(std::string_view url) {
  URLParts parts;
  if (!splitURL(url, parts)) return fail(std::string("is not an http:// or https:// URL"));
  if (url.size() > kMaxMirrorBytes) {
    return fail(format("is longer than %d bytes", kMaxMirrorBytes));
  }
  for (const char c : url) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7F)
      return fail(std::string("holds a blank or a control character"));
  }
  if (url.find_first_of("?#") != std::string_view::npos) {
    return fail(std::string("has a query or a fragment"));
  }
  // The last "@" ends the credentials: "u:p@x@h:80" leaves "h:80".
  const std::size_t at = parts.authority.rfind('@');
  const std::string_view host =
      at == std::string_view::npos ? parts.authority : parts.authority.substr(at + 1);
  if (host.empty() || host.starts_with(':')) return fail(std::string("has no host"));
  if (at != std::string_view::npos && parts.scheme == "http://") {
    return fail(std::string("carries credentials over plain http://"));
  }
  return {};
}

bool isMirrorURL(std::string_view url) { return checkMirrorURL(url).has_value(); }

std::string withoutCredentials(std::string_view url) {
  URLParts parts;
  if (!splitURL(url, parts)) {
    // Not a URL of ours, but its text could still hold "user:password@host".
    const std::size_t at = url.find('@');
    return at == std::string_view::npos ? std::string(url) : std::string(url.substr(at + 1));
  }
  // Only the authority is searched, so an "@" in the path stays.
  const std::size_t at = parts.authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(parts.scheme) + std::string(parts.authority.substr(at + 1)) +
         std::string(parts.rest);
}

namespace {

// normalize() when `leftOut` is null, else normalizeLeavingOutBadMirrors(*leftOut).
Result<Endpoint> normalized(const Endpoint& record, std::vector<Error>* leftOut) {
  if (record.Host.empty()) return fail(kHostEmpty);
  for (const std::int64_t port : {record.LoginPort, record.GamePort}) {
    if (!isValidPort(port)) return fail(format("endpoint: invalid port %d", port));
  }
  // Counts the list as given, before bad mirrors are dropped: 17 entries fail in the lenient form
  // too.
  if (record.Mirrors.size() > kMaxMirrors)
    return fail(format("endpoint: more than %d mirrors", kMaxMirrors));
  Endpoint copy = record;
  trimTrailingSlashes(copy.APIBase);
  copy.Mirrors.clear();
  for (std::string mirror : record.Mirrors) {
    trimTrailingSlashes(mirror);
    if (auto checked = checkMirrorURL(mirror); !checked) {
      if (!leftOut) {
        return fail(format("endpoint: invalid mirror %q: it %s", withoutCredentials(mirror),
                           checked.error().message()));
      }
      leftOut->push_back(Error(format("endpoint: mirror %q: left out: it %s",
                                      withoutCredentials(mirror), checked.error().message())));
      continue;
    }
    copy.Mirrors.push_back(std::move(mirror));
  }
  return copy;
}

}  // namespace

Result<Endpoint> Endpoint::normalize() const { return normalized(*this, nullptr); }

// Errors already in `leftOut` stay; a bad host, port or mirror count fails before any is added.
Result<Endpoint> Endpoint::normalizeLeavingOutBadMirrors(std::vector<Error>& leftOut) const {
  return normalized(*this, &leftOut);
}

// Already meets the rules normalize() enforces, so it can be handed out without that call.
Endpoint DefaultEndpoint() {
  return Endpoint{
      .Host = "127.0.0.1",
      .LoginPort = 15000,
      .GamePort = 15100,
      .APIBase = "http://127.0.0.1:15200",
  };
}

}  // namespace qor::endpoint
