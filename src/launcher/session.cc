#include "launcher/session.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/time.h"
#include "launcher/app.h"
#include "launcher/hwid.h"
#include "platform/platform.h"

namespace qor::launcher {

const Error ErrSessionUnreachable("servidor inacessível");
const Error ErrSessionRateLimited("muitas tentativas");

namespace {

// The answer's body is read up to this many bytes; a longer one is cut and fails to decode.
constexpr std::size_t kAnswerLimit = 65536;

const Error kInvalidAnswer("resposta inválida");

// Stops reading an answer once it can be decided: what follows could not change the decision,
// and a server that stalls or streams on after it must not turn it into "unreachable".
const Error kAnswerDecided("session answer decided");

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `c` may continue a number or a literal (true, false, null) begun before it.
bool continuesScalar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool isHexKey(const std::string& key) {
  return key.size() == 32 &&
         std::ranges::all_of(key, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The key of a 200 answer, or "resposta inválida".
Result<SessionAnswer> keyAnswer(std::string_view body) {
  auto value = json::parseFirst(body);
  if (!value || !value->is_object()) return fail(kInvalidAnswer);
  std::string key;
  for (const auto& [name, member] : value->items()) {
    if (json::sameName(name, "key") && !json::read(member, "key", key)) return fail(kInvalidAnswer);
  }
  if (!isHexKey(key)) return fail(kInvalidAnswer);
  return SessionAnswer{key, std::nullopt};
}

// The ban of a 403 answer, or nothing when the answer is not a valid ban.
std::optional<BanInfo> banAnswer(std::string_view body) {
  auto value = json::parseFirst(body);
  if (!value || !value->is_object()) return std::nullopt;
  bool banned = false;
  BanInfo ban;
  for (const auto& [name, member] : value->items()) {
    if (json::sameName(name, "banned")) {
      if (!json::read(member, "banned", banned)) return std::nullopt;
    } else if (json::sameName(name, "reason")) {
      if (!json::read(member, "reason", ban.reason)) return std::nullopt;
    } else if (json::sameName(name, "until")) {
      if (member.is_null()) {
        ban.until.reset();
        continue;
      }
      if (!member.is_string()) return std::nullopt;
      auto until = parseRFC3339(member.get<std::string>());
      if (!until) return std::nullopt;
      ban.until = std::chrono::floor<std::chrono::seconds>(until->utc);
    }
  }
  if (!banned) return std::nullopt;
  return ban;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string_view sessionPlatform() { return platform::name(); }

std::optional<std::size_t> firstJsonValueEnd(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::size_t i = 0;
  if (text.starts_with(kByteOrderMark)) {
    i = kByteOrderMark.size();
  } else if (kByteOrderMark.starts_with(text)) {
    return std::nullopt;
  }
  while (i < text.size() && isJsonSpace(text[i])) ++i;
  if (i == text.size()) return std::nullopt;

  const char first = text[i];
  if (first != '{' && first != '[' && first != '"') {
    if (!continuesScalar(first)) return i + 1;  // cannot begin a value: the parse fails here
    while (i < text.size() && continuesScalar(text[i])) ++i;
    if (i == text.size()) return std::nullopt;
    return i;
  }
  // Brackets are counted, not matched: a mismatch is a syntax error at that byte, which the
  // prefix shows as well as the whole text would.
  std::size_t depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

Result<SessionAnswer> requestSession(HttpClient& http, std::string_view apiBase,
                                     std::string_view platform,
                                     const std::vector<std::string>& macs,
                                     const std::vector<std::string>& nics, std::string_view disk) {
  const nlohmann::ordered_json request = {{"macs", macs},
                                          {"nics", nics},
                                          {"disk", std::string(disk)},
                                          {"platform", std::string(platform)}};
  HttpRequest post{std::string(apiBase) + "/api/launcher/session",
                   {{"Content-Type", "application/json"}}};
  std::optional<int> status;  // known once the answer has arrived
  std::string body;
  HttpHandler handler;
  handler.onResponse = [&](const HttpResponse& response) -> qor::Status {
    status = response.status;
    if (response.status == 429) return fail(kAnswerDecided);  // the status line says it all
    return {};
  };
  handler.onBody = [&](std::string_view chunk) -> qor::Status {
    // Past the limit the rest is not read: the answer is then judged by what fits.
    body.append(chunk.substr(0, kAnswerLimit - body.size()));
    if (const auto end = firstJsonValueEnd(body)) {
      body.resize(*end);
      return fail(kAnswerDecided);
    }
    if (body.size() == kAnswerLimit) return fail(kAnswerDecided);
    return {};
  };
  auto answer = http.post(post, json::dump(request), {}, handler);
  // A failure after the answer's headers (a body that stalls or breaks off) leaves the answer to
  // be judged by what did arrive; only a failure before them means the server was not reached.
  if (!status) return fail(ErrSessionUnreachable);
  return sessionFromAnswer(*status, body);
}

Result<SessionAnswer> sessionFromAnswer(int status, std::string_view body) {
  switch (status) {
    case 200:
      return keyAnswer(body);
    case 403:
      if (auto ban = banAnswer(body)) return SessionAnswer{"", std::move(ban)};
      break;
    case 429:
      return fail(ErrSessionRateLimited);
    default:
      break;
  }
  return fail(errorf("resposta %d", status));
}

std::string banMessage(const std::optional<std::chrono::sys_seconds>& until,
                       std::string_view reason,
                       const std::function<int(std::chrono::sys_seconds)>& offsetAt) {
  std::string message =
      until ? "Este computador está banido até " + dayMonth(*until, offsetAt(*until)) + "."
            : "Este computador está banido permanentemente.";
  if (const std::string why = trimmed(reason); !why.empty()) message += " Motivo: " + why;
  return message;
}

Error sessionErrorText(const Error& err) {
  if (is(err, ErrSessionUnreachable)) return Error("Servidor offline. Verifique sua conexão.");
  if (is(err, ErrSessionRateLimited)) return Error("Muitas tentativas, aguarde um minuto.");
  return errorf("não foi possível falar com o servidor: %w", err);
}

Result<SessionAnswer> App::newSession() {
  if (session) return session();
  auto endpoint = serverConfig();
  if (!endpoint) return fail(endpoint.error());
  const Hardware hardware = collectHardware();
  auto answer = requestSession(http_, endpoint->APIBase, sessionPlatform(), hardware.macs,
                               hardware.nics, hardware.disk);
  if (!answer) return fail(sessionErrorText(answer.error()));
  return answer;
}

}  // namespace qor::launcher
