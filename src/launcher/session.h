// The launcher session: the operator's session service hands out the key the relay presents
// to the game servers, or refuses a banned machine.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qor {
class HttpClient;
}

namespace qor::launcher {

struct BanInfo {
  std::optional<std::chrono::sys_seconds> until;  // absent: permanent
  std::string reason;
};

// Exactly one of: a key, or a ban (with an empty key).
struct SessionAnswer {
  std::string key;
  std::optional<BanInfo> ban;
};

// Recognised by identity, also when wrapped.
extern const Error ErrSessionUnreachable;  // "servidor inacessível"
extern const Error ErrSessionRateLimited;  // "muitas tentativas"

// POSTs {"macs":[…],"nics":[…],"disk":"…","platform":"…"} to API base +
// "/api/launcher/session". 200: the key (exactly 32 hexadecimal digits); 403 with "banned":
// true: the ban; 429: ErrSessionRateLimited; no answer: ErrSessionUnreachable; an unusable 200
// body: "resposta inválida"; anything else: "resposta <status>".
[[nodiscard]] Result<SessionAnswer> requestSession(HttpClient& http, std::string_view apiBase,
                                                   std::string_view platform,
                                                   const std::vector<std::string>& macs,
                                                   const std::vector<std::string>& nics,
                                                   std::string_view disk);

// What requestSession decides from an answer that arrived: its status and its body (the part
// that was read).
[[nodiscard]] Result<SessionAnswer> sessionFromAnswer(int status, std::string_view body);

// The user's message for a ban: the end date as "dd/mm" in the zone given by `offsetAt`
// (seconds east of UTC at a point), and the reason when there is one.
std::string banMessage(const std::optional<std::chrono::sys_seconds>& until,
                       std::string_view reason,
                       const std::function<int(std::chrono::sys_seconds)>& offsetAt);

// The user-facing error for a failed session request.
Error sessionErrorText(const Error& err);

// The platform name sent with the request.
std::string_view sessionPlatform();

}  // namespace qor::launcher
