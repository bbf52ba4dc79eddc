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
// The answer is decided as soon as it can be: a 429 by its status line, any other by the first
// JSON value of its body, read through 65,536 bytes at most; the rest is not waited for. Once the
// headers have arrived, a body that stalls until the client's time limit or breaks off is judged
// by what came: ErrSessionUnreachable is only for failures before the answer.
[[nodiscard]] Result<SessionAnswer> requestSession(HttpClient& http, std::string_view apiBase,
                                                   std::string_view platform,
                                                   const std::vector<std::string>& macs,
                                                   const std::vector<std::string>& nics,
                                                   std::string_view disk);

// What requestSession decides from an answer that arrived: its status and its body (the part
// that was read).
[[nodiscard]] Result<SessionAnswer> sessionFromAnswer(int status, std::string_view body);

// The length of the shortest prefix of `text` after which no further byte can change its first
// JSON value (or the failure to find one): through the closing bracket or quote of an object,
// array or string, through the last byte of a number or literal once a byte follows that cannot
// continue it, or through the first byte that cannot begin a value. nullopt while the value may
// still go on. Leading JSON whitespace and a byte-order mark are skipped. Pure; any thread.
[[nodiscard]] std::optional<std::size_t> firstJsonValueEnd(std::string_view text);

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
