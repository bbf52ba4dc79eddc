// The server's state (a TCP probe of the login server plus the status service) and the news.
#include <chrono>
#include <optional>
#include <stop_token>

#include "base/http_client.h"
#include "launcher/app.h"
#include "tunnel/dial.h"

namespace qor::launcher {
namespace {

using Clock = std::chrono::steady_clock;

// The probe's limit, name resolution included. With the status service's 6 s for its whole
// exchange, a status check takes about 11 s at most.
constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr std::size_t kAnswerLimit = 4u << 20;
// The body of any other answer (an error page) is read through this many bytes and dropped, so
// its connection can serve the next request; a longer one is cut off with its connection.
constexpr std::size_t kErrorPageLimit = 64u << 10;
constexpr const char* kLoginDown = "Servidor de login indisponível";

const Error kErrorPageTooLong("error page too long");

// One GET whose 200 body is decoded by `decode`; any other status is "<url>: <status line>",
// also when its body then fails to arrive.
template <typename Decode>
auto getJSON(HttpClient& http, const std::string& url, std::stop_token stop, Decode decode)
    -> decltype(decode("")) {
  std::optional<HttpResponse> head;
  std::string body;
  std::size_t dropped = 0;
  HttpHandler handler;
  handler.onResponse = [&](const HttpResponse& response) -> qor::Status {
    head = response;
    return {};
  };
  handler.onBody = [&](std::string_view chunk) -> qor::Status {
    if (head->status != 200) {
      dropped += chunk.size();
      if (dropped > kErrorPageLimit) return fail(kErrorPageTooLong);
      return {};
    }
    if (body.size() + chunk.size() > kAnswerLimit) {
      return fail(format("GET %s: answer larger than %d bytes", url, kAnswerLimit));
    }
    body.append(chunk);
    return {};
  };
  auto answer = http.get({url, {}}, std::move(stop), handler);
  if (head && head->status != 200) return fail(errorf("%s: %s", url, head->statusLine()));
  if (!answer) return fail(answer.error());
  return decode(body);
}

// The six fields of the status service, copied all at once; nothing on any failure.
void readStatus(HttpClient& http, const std::string& apiBase, std::stop_token stop,
                Status& status) {
  auto service = getJSON(http, apiBase + "/api/status", std::move(stop), statusFromJson);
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
  // The application's stop (at quit) ends the probe and the request at once.
  auto probe =
      tunnel::dialTcp(stop_.get_token(), "tcp",
                      tunnel::joinHostPort(endpoint->Host, endpoint->LoginPort), kProbeTimeout);
  if (!probe) {
    status.error = kLoginDown;
    return status;
  }
  status.pingMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  probe->reset();  // closed at once, nothing sent
  status.reachable = true;
  readStatus(http_, endpoint->APIBase, stop_.get_token(), status);
  return status;
}

Result<std::optional<std::vector<NewsItem>>> App::GetNews() {
  auto endpoint = serverConfig();
  if (!endpoint) return fail(endpoint.error());
  return getJSON(http_, endpoint->APIBase + "/api/news?limit=8", stop_.get_token(), newsFromJson);
}

}  // namespace qor::launcher
