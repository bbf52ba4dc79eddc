// The endpoint record: where the one server operator's game servers and HTTP API live.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qor::endpoint {

// What the launcher shows in place of any endpoint failure; the detailed error is dropped.
inline constexpr std::string_view kInvalidConfigText =
    "Configuração do servidor inválida. Baixe o launcher novamente.";

// The most mirrors a record may list, and the longest base URL of one.
inline constexpr std::size_t kMaxMirrors = 16;
inline constexpr std::size_t kMaxMirrorBytes = 2048;

// A plain value record. JSON keys: "host", "login", "game", "api", and "mirrors" when there are
// any.
struct Endpoint {
  std::string Host;            // host name or IP literal (one containing ":" is IPv6)
  std::int64_t LoginPort = 0;  // TCP port of the login server
  std::int64_t GamePort = 0;   // TCP port of the game server
  std::string APIBase;         // base URL of the HTTP API, no trailing "/"
  // Base URLs under which "/api/patch/files/…" and "/api/patch/chunks/…" are served too, tried
  // in order before APIBase; none: files come from APIBase alone. The manifest and its
  // signature always come from APIBase, and every file is checked against the manifest, so a
  // mirror needs no trust.
  std::vector<std::string> Mirrors;

  // A copy that holds the invariants every record handed out must hold: a non-empty Host,
  // both ports in 1..65535 (the login port is checked first) and no trailing "/" on APIBase
  // (all of them are removed). Fails with "endpoint: host is empty" or
  // "endpoint: invalid port <n>". APIBase is not checked further and may be empty. Each mirror
  // loses its trailing "/" and must then pass checkMirrorURL, and at most kMaxMirrors of them
  // ("endpoint: invalid mirror <quoted>: it <reason>", the URL without its credentials;
  // "endpoint: more than 16 mirrors"). What qor-seal seals.
  [[nodiscard]] Result<Endpoint> normalize() const;

  // As normalize(), except that a mirror checkMirrorURL refuses is left out of the copy rather
  // than failing it, with one error added to `leftOut` for each:
  // "endpoint: mirror <quoted>: left out: it <reason>", the URL without its credentials, fit for
  // a log. What the launcher and its tools load: one bad mirror does not cost the rest of the
  // record.
  [[nodiscard]] Result<Endpoint> normalizeLeavingOutBadMirrors(std::vector<Error>& leftOut) const;

  bool operator==(const Endpoint&) const = default;
};

// Why `url` (its trailing "/" already removed) cannot be a mirror, as a phrase that follows
// "it", or nothing when it can: an "http://" or "https://" URL of at most kMaxMirrorBytes with a
// host, without blanks or control characters, without a query or a fragment (a client would
// send every request to the base itself), and without credentials over plain "http://" (they
// would cross the network readable by all).
[[nodiscard]] Status checkMirrorURL(std::string_view url);

// Whether checkMirrorURL accepts `url`.
[[nodiscard]] bool isMirrorURL(std::string_view url);

// `url` with any credentials ("user:password@" or "user@" before the host) taken out, for
// messages and logs.
[[nodiscard]] std::string withoutCredentials(std::string_view url);

// The loopback record a development build uses when it has no development file.
[[nodiscard]] Endpoint DefaultEndpoint();

}  // namespace qor::endpoint
