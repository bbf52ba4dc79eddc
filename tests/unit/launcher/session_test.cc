#include "launcher/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/http_client.h"
#include "support/http_server.h"

namespace qor::launcher {
namespace {

using namespace std::chrono;
using testing::HttpServer;

struct SessionServer {
  HttpServer http;
  std::mutex mu;
  std::string lastBody;
  int status = 200;
  std::string answer;
  milliseconds delay{0};

  SessionServer() {
    http.server().Post("/api/launcher/session",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         std::lock_guard lock(mu);
                         lastBody = req.body;
                         std::this_thread::sleep_for(delay);
                         res.status = status;
                         res.set_content(answer, "application/json");
                       });
    http.start();
  }
  // A handler still answering a request the client gave up on reads the members below.
  ~SessionServer() { http.stop(); }
  Result<SessionAnswer> ask(HttpClient& client) {
    return requestSession(client, http.url(), "linux", {}, {}, "");
  }
};

TEST(RequestSession, SendsTheIdentityAsCompactJson) {
  SessionServer server;
  server.answer = R"({"key":"0123456789ABCDEF0123456789abcdef"})";
  HttpClient client;
  auto answer = requestSession(client, server.http.url(), "linux", {"00:1A:2B:3C:4D:5E"}, {},
                               std::string("SER\xff", 4));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->key, "0123456789ABCDEF0123456789abcdef") << "letter case kept";
  EXPECT_EQ(server.lastBody,
            "{\"macs\":[\"00:1A:2B:3C:4D:5E\"],\"nics\":[],\"disk\":\"SER\xEF\xBF\xBD\","
            "\"platform\":\"linux\"}");
}

TEST(RequestSession, Answers) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: a key or a ban
    bool ban = false;
  };
  const std::string big = "{\"key\":\"" + std::string(70000, 'a') + "\"}";
  const Case cases[] = {
      {200, R"({"KEY":"0123456789abcdef0123456789abcdef"} and more)", ""},
      {200, R"({"key":"0123456789abcdef0123456789abcde"})", "resposta inválida"},
      {200, R"({"key":"0123456789abcdef0123456789abcdef0"})", "resposta inválida"},
      {200, R"({"key":"0123456789abcdef0123456789abcdeg"})", "resposta inválida"},
      {200, R"({})", "resposta inválida"},
      {200, big, "resposta inválida"},
      {200, R"({"key":"0123456789abcdef0123456789abcdef"})" + std::string(70000, ' ') + "x", ""},
      {403, R"({"banned":true,"until":null,"reason":"  "})", "", true},
      {403, R"({"banned":false})", "resposta 403"},
      {403, "not json", "resposta 403"},
      {403, R"({"banned":true,"until":"amanhã"})", "resposta 403"},
      {429, "", "muitas tentativas"},
      {401, "", "resposta 401"},
      {404, "", "resposta 404"},
      {500, "", "resposta 500"},
      {502, "", "resposta 502"},
  };
  SessionServer server;
  HttpClient client;
  for (const Case& c : cases) {
    server.status = c.status;
    server.answer = c.body;
    auto answer = server.ask(client);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.status << " " << answer.error().message();
      EXPECT_EQ(answer->ban.has_value(), c.ban);
    } else {
      ASSERT_FALSE(answer) << c.status << " " << c.body.substr(0, 60);
      EXPECT_EQ(answer.error().message(), c.error);
    }
  }
}

TEST(RequestSession, NoAnswerIsUnreachable) {
  SessionServer server;
  server.delay = milliseconds(800);
  server.answer = R"({"key":"0123456789abcdef0123456789abcdef"})";
  HttpClient impatient(HttpOptions{.totalTimeout = milliseconds(200)});
  auto late = server.ask(impatient);
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), ErrSessionUnreachable));
  EXPECT_EQ(sessionErrorText(late.error()).message(), "Servidor offline. Verifique sua conexão.");

  HttpClient client;
  auto refused = requestSession(client, "http://127.0.0.1:1", "linux", {}, {}, "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrSessionUnreachable));
}

TEST(SessionErrorText, UserFacingTexts) {
  EXPECT_EQ(sessionErrorText(ErrSessionRateLimited).message(),
            "Muitas tentativas, aguarde um minuto.");
  const Error other("resposta 500");
  const Error text = sessionErrorText(other);
  EXPECT_EQ(text.message(), "não foi possível falar com o servidor: resposta 500");
  EXPECT_TRUE(is(text, other));
}

TEST(BanMessage, DateInTheGivenZoneAndTrimmedReason) {
  const auto until = sys_days(year(2026) / March / 8) + hours(2);
  auto threeHoursBehind = [](sys_seconds) { return -3 * 3600; };
  auto utc = [](sys_seconds) { return 0; };
  EXPECT_EQ(banMessage(until, "", threeHoursBehind), "Este computador está banido até 07/03.");
  EXPECT_EQ(banMessage(until, "  cheat \n", utc),
            "Este computador está banido até 08/03. Motivo: cheat");
  EXPECT_EQ(banMessage(std::nullopt, "   ", utc), "Este computador está banido permanentemente.");
}

}  // namespace
}  // namespace qor::launcher
