// The endpoint record: where the one server operator's game servers and HTTP API live.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qor::endpoint {

// What the launcher shows in place of any endpoint failure; the detailed error is dropped.
inline constexpr std::string_view kInvalidConfigText =
    "Configuração do servidor inválida. Baixe o launcher novamente.";

// A plain value record. JSON keys: "host", "login", "game", "api".
struct Endpoint {
  std::string Host;            // host name or IP literal (one containing ":" is IPv6)
  std::int64_t LoginPort = 0;  // TCP port of the login server
  std::int64_t GamePort = 0;   // TCP port of the game server
  std::string APIBase;         // base URL of the HTTP API, no trailing "/"

  // A copy that holds the invariants every record handed out must hold: a non-empty Host,
  // both ports in 1..65535 (the login port is checked first) and no trailing "/" on APIBase
  // (all of them are removed). Fails with "endpoint: host is empty" or
  // "endpoint: invalid port <n>". Nothing else is checked: APIBase may be empty.
  [[nodiscard]] Result<Endpoint> normalize() const;

  bool operator==(const Endpoint&) const = default;
};

// The loopback record a development build uses when it has no development file.
[[nodiscard]] Endpoint DefaultEndpoint();

}  // namespace qor::endpoint
