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
  // loses its trailing "/" and must then be an "http://" or "https://" URL with something after
  // the scheme, of at most kMaxMirrorBytes, and at most kMaxMirrors of them ("endpoint: invalid
  // mirror <quoted>", "endpoint: more than 16 mirrors").
  [[nodiscard]] Result<Endpoint> normalize() const;

  bool operator==(const Endpoint&) const = default;
};

// Whether `url` (its trailing "/" already removed) can be a mirror: an "http://" or "https://"
// URL with something after the scheme, of at most kMaxMirrorBytes.
[[nodiscard]] bool isMirrorURL(std::string_view url);

// The loopback record a development build uses when it has no development file.
[[nodiscard]] Endpoint DefaultEndpoint();

}  // namespace qor::endpoint
