// The server's state (a TCP probe of the login server plus the status service) and the news.
#include <chrono>

#include "base/http_client.h"
#include "launcher/app.h"
#include "tunnel/dial.h"

namespace qor::launcher {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr std::size_t kAnswerLimit = 4u << 20;
constexpr const char* kLoginDown = "Servidor de login indisponível";

// One GET whose 200 body is decoded by `decode`; any other status is "<url>: <status line>".
template <typename Decode>
auto getJSON(HttpClient& http, const std::string& url, Decode decode) -> decltype(decode("")) {
  auto answer = http.getBody({url, {}}, {}, kAnswerLimit);
  if (!answer) return fail(answer.error());
  const auto& [response, body] = *answer;
  if (response.status != 200) return fail(errorf("%s: %s", url, response.statusLine()));
  return decode(body);
}

// The six fields of the status service, copied all at once; nothing on any failure.
void readStatus(HttpClient& http, const std::string& apiBase, Status& status) {
  auto service = getJSON(http, apiBase + "/api/status", statusFromJson);
  if (!service) return;
  status.name = service->name;
  status.online = service->online;
  status.maintenance = service->maintenance;
  status.message = service->message;
  status.version = service->version;
  status.bonus = service->bonus;
}

}  // namespace

Status App::GetStatus() {
  Status status;
  auto endpoint = serverConfig();
  if (!endpoint) {
    status.error = endpoint.error().message();
    return status;
  }
  const auto began = Clock::now();
  auto probe = tunnel::dialTcp({}, "tcp", tunnel::joinHostPort(endpoint->Host, endpoint->LoginPort),
                               kProbeTimeout);
  if (!probe) {
    status.error = kLoginDown;
    return status;
  }
  status.pingMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  probe->reset();  // closed at once, nothing sent
  status.reachable = true;
  readStatus(http_, endpoint->APIBase, status);
  return status;
}

Result<std::optional<std::vector<NewsItem>>> App::GetNews() {
  auto endpoint = serverConfig();
  if (!endpoint) return fail(endpoint.error());
  return getJSON(http_, endpoint->APIBase + "/api/news?limit=8", newsFromJson);
}

}  // namespace qor::launcher
