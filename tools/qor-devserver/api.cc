/*
 * Answers the launcher's requests with fixed sample data, which the active scenarios replace with
 * errors, delays or odd payloads. A session request is recorded, checked for shape, run past the
 * scenarios and only then given a key from the issued keys, the set the game servers check a
 * connection's key against. The connections they accept come back through the connection log.
 * Handlers run concurrently, and the mutex here guards only the last session body.
 */
#include "api.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace qor::devserver {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::days;
using std::chrono::hours;

constexpr const char* kJson = "application/json";

constexpr std::chrono::seconds kSlowSession{8};

constexpr const char* kBanReason = "Uso de programas ilegais.";

// A point in time in UTC as RFC 3339, to the second: "2025-12-15T18:00:00Z".
std::string rfc3339(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Invalid UTF-8 is replaced with U+FFFD, where a strict dump would throw out of the handler. The
// -1 keeps the body on one line.
void answerJson(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), kJson);
}

// The age is subtracted from the current time on each request, so the news keeps looking recent
// however long the server runs.
struct NewsEntry {
  std::int64_t id;
  const char* title;
  const char* body;
  const char* tag;
  hours age;
};

// Newest first. The handler cuts the list from the end, so a limit of 2 yields 106 and 105; a new
// entry belongs at its place by age.
const NewsEntry kNews[] = {
    {106, "Evento de fim de ano em Aldervale",
     "Até o dia 31, os monstros de Aldervale deixam caixas de presente. Junte-se ao evento!",
     "event", hours(20)},
    {105, "Atualização 1.4.2",
     "Novas masmorras, ajustes de equilíbrio nas classes e várias correções de erros.", "update",
     days(3)},
    {104, "Manutenção programada",
     "Os servidores ficarão fora do ar na quinta-feira, das 6h às 10h, para manutenção.",
     "maintenance", days(5)},
    {103, "Novo launcher", "O launcher agora verifica e atualiza os arquivos do jogo sozinho.",
     "news", days(8)},
    {102, "Torneio de guildas",
     "Inscrições abertas para o torneio de guildas. Prêmios para as três melhores colocadas.",
     "event", days(12)},
};

// The number in the "limit" query parameter, all of kNews when absent, nothing when malformed.
std::optional<std::size_t> newsLimit(const httplib::Request& request) {
  if (!request.has_param("limit")) return std::size(kNews);
  const std::string text = request.get_param_value("limit");
  std::size_t limit = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
  // The whole text must be digits: "5x" stops early, while "", "-1" and a number too large for
  // size_t are errors. "0" is valid and gives an empty list.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return limit;
}

// Why the session request's body is refused, or nothing when it has the launcher's shape.
std::optional<std::string> sessionBodyProblem(const std::string& body) {
  const Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return "the body is not JSON";
  if (!value.is_object()) return "the body is not a JSON object";
  // Members are checked in a fixed order and the first problem is returned. Empty arrays pass, and
  // members not named here are ignored.
  for (const char* name : {"macs", "nics"}) {
    const auto member = value.find(name);
    if (member == value.end() || !member->is_array()) {
      return format("%q must be an array of strings", name);
    }
    for (const Json& item : *member) {
      if (!item.is_string()) return format("%q must be an array of strings", name);
    }
  }
  for (const char* name : {"disk", "platform"}) {
    const auto member = value.find(name);
    if (member == value.end() || !member->is_string()) return format("%q must be a string", name);
  }
  return std::nullopt;
}

}  // namespace

// The routes capture this object by pointer, so it must outlive the server's handling of requests.
void Api::addRoutes(httplib::Server& server) {
  server.Get("/api/status",
             [this](const httplib::Request&, httplib::Response& response) { status(response); });
  server.Get("/api/news", [this](const httplib::Request& request, httplib::Response& response) {
    news(request, response);
  });
  server.Post("/api/launcher/session",
              [this](const httplib::Request& request, httplib::Response& response) {
                session(request, response);
              });
  server.Get("/dev/last-session", [this](const httplib::Request&, httplib::Response& response) {
    lastSession(response);
  });
  server.Get("/dev/connections", [this](const httplib::Request&, httplib::Response& response) {
    connections(response);
  });
}

void Api::status(httplib::Response& response) const {
  if (scenarios_.has(Scenario::kStatus500)) {
    answerJson(response, 500, Json{{"error", "falha interna"}});
    return;
  }
  const bool maintenance = scenarios_.has(Scenario::kMaintenance);
  // Stays null without the bonus scenario, so the "bonus" member is present either way.
  Json bonus = nullptr;
  if (scenarios_.has(Scenario::kBonus)) {
    bonus = Json{{"exp", 2},
                 {"drop", 1.5},
                 {"gold", 1},
                 {"name", "Fim de semana dourado"},
                 {"until", rfc3339(std::chrono::system_clock::now() + days(2))}};
  }
  answerJson(response, 200,
             Json{{"name", "Veyl Online (dev)"},
                  {"online", 128},
                  {"maintenance", maintenance},
                  {"message", maintenance ? "Manutenção programada até 18h." : ""},
                  {"version", 1},
                  {"bonus", std::move(bonus)}});
}

void Api::news(const httplib::Request& request, httplib::Response& response) const {
  // These two scenarios answer before the limit is read, so even a malformed limit gets their
  // reply. With both on, 204 wins.
  if (scenarios_.has(Scenario::kNews204)) {
    response.status = 204;
    return;
  }
  if (scenarios_.has(Scenario::kNewsNull)) {
    response.status = 200;
    response.set_content("null", kJson);
    return;
  }
  const auto limit = newsLimit(request);
  if (!limit) {
    answerJson(response, 400, Json{{"error", "limit must be a whole number"}});
    return;
  }
  const auto now = std::chrono::system_clock::now();
  // An explicit array, because a default Json would be sent as null when no entry is added.
  Json items = Json::array();
  for (const NewsEntry& entry : kNews) {
    if (items.size() >= *limit) break;
    items.push_back(Json{{"id", entry.id},
                         {"title", entry.title},
                         {"body", entry.body},
                         {"tag", entry.tag},
                         {"date", rfc3339(now - entry.age)}});
  }
  // Only the last entry sent gets a date that is not RFC 3339; with a limit of 1 that is entry
  // 106. An empty list has no back() to change.
  if (scenarios_.has(Scenario::kNewsBadDate) && !items.empty()) {
    items.back()["date"] = "12/12/2025 10:00";
  }
  answerJson(response, 200, items);
}

void Api::session(const httplib::Request& request, httplib::Response& response) {
  {
    // Recorded before the checks, so a refused body can be inspected too. The lock ends with this
    // block, or a slow session would hold up the other requests that need it.
    std::lock_guard lock(mu_);
    lastSessionBody_ = request.body;
  }
  if (auto problem = sessionBodyProblem(request.body)) {
    answerJson(response, 400, Json{{"error", *problem}});
    return;
  }
  // The wait happens only in this scenario. When it runs to its end, the request goes on to the
  // checks below, so a slow answer can also be a ban or a rate limit.
  if (scenarios_.has(Scenario::kSessionSlow) && !shutdown_.sleepFor(kSlowSession)) {
    answerJson(response, 503, Json{{"error", "servidor encerrando"}});
    return;
  }
  // With both ban scenarios on, the dated one wins: "until" is three days ahead. The permanent ban
  // alone sends null there.
  if (scenarios_.has(Scenario::kBan) || scenarios_.has(Scenario::kBanPerm)) {
    Json until = nullptr;
    if (scenarios_.has(Scenario::kBan)) {
      until = rfc3339(std::chrono::system_clock::now() + days(3));
    }
    answerJson(response, 403,
               Json{{"banned", true}, {"until", std::move(until)}, {"reason", kBanReason}});
    return;
  }
  if (scenarios_.has(Scenario::kRateLimit)) {
    answerJson(response, 429, Json{{"error", "muitas tentativas"}});
    return;
  }
  // "bad-key" hands out a key one digit short, which the launcher must refuse.
  auto key = keys_.issue(scenarios_.has(Scenario::kBadKey) ? 31 : 32);
  if (!key) {
    answerJson(response, 500, Json{{"error", key.error().message()}});
    return;
  }
  answerJson(response, 200, Json{{"key", *key}});
}

void Api::lastSession(httplib::Response& response) const {
  // Held while the body is copied into the response, since a session request on another thread may
  // replace it.
  std::lock_guard lock(mu_);
  if (!lastSessionBody_) {
    answerJson(response, 404, Json{{"error", "no session request yet"}});
    return;
  }
  response.status = 200;
  // The body goes back exactly as it came, labelled as JSON even if it did not parse.
  response.set_content(*lastSessionBody_, kJson);
}

void Api::connections(httplib::Response& response) const {
  Json list = Json::array();
  // all() returns a copy made under the log's own lock, so connections added meanwhile do not
  // disturb the loop.
  for (const RelayedConnection& connection : connections_.all()) {
    list.push_back(
        Json{{"kind", connection.kind}, {"port", connection.port}, {"key", connection.key}});
  }
  answerJson(response, 200, list);
}

}  // namespace qor::devserver
