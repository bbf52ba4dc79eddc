/*
 * Drives the request for a session key against loopback servers and pins what the caller gets: a
 * key, a ban or an error text. SessionServer sends well-formed answers with a settable status,
 * body and delay. ScriptedServer writes raw bytes and then stalls, streams or hangs up, to show
 * that an answer is decided as soon as enough of it has arrived. The remaining cases cover the
 * helpers behind this: finding the end of the first JSON value, and wording errors and bans for
 * the user.
 */
#include "launcher/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/http_client.h"
#include "platform/platform.h"
#include "support/loop_http_server.h"

namespace qor::launcher {
namespace {

using namespace std::chrono;
using testing::LoopExchange;
using testing::LoopHttpServer;

// A session service with a single route; a test sets the next answer through the fields and then
// asks.
struct SessionServer {
  LoopHttpServer http;
  std::mutex mu;
  std::string lastBody;
  int status = 200;
  std::string answer;
  milliseconds delay{0};

  SessionServer() {
    http.route("/api/launcher/session", [this](LoopExchange& exchange) {
      // The lock is held through the delay, so overlapping requests would be answered one after
      // another.
      std::lock_guard lock(mu);
      lastBody = exchange.request().body;
      std::this_thread::sleep_for(delay);
      exchange.respond(status, answer, "application/json");
    });
    http.start();
  }
  // A handler still answering a request the client gave up on reads the members below.
  ~SessionServer() { http.stop(); }
  // Sends an empty identity, for cases that care only about the answer.
  Result<SessionAnswer> ask(HttpClient& client) {
    return requestSession(client, http.url(), "linux", {}, {}, "");
  }
};

TEST(RequestSession, SendsTheIdentityAsCompactJson) {
  SessionServer server;
  server.answer = R"({"key":"0123456789ABCDEF0123456789abcdef"})";
  HttpClient client;
  // The byte FF is not valid UTF-8 and would spoil the JSON, so it has to arrive as the
  // replacement character, EF BF BD. The length 4 is SER plus that byte.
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
  // A key is exactly 32 hex digits: 31, 33 or a g in the last place are refused. Whatever follows
  // the first JSON value is ignored, even 70000 blanks and an x. A 403 is a ban only if banned is
  // true and until can be read; otherwise it is reported as a plain 403.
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
  // One client goes through all the cases, so no answer may spoil the request after it.
  SessionServer server;
  HttpClient client;
  for (const Case& c : cases) {
    server.status = c.status;
    server.answer = c.body;
    auto answer = server.ask(client);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.status << " " << answer.error().message();
      // A ban comes back as an answer, not as an error, so success alone does not mean there is a
      // key.
      EXPECT_EQ(answer->ban.has_value(), c.ban);
    } else {
      ASSERT_FALSE(answer) << c.status << " " << c.body.substr(0, 60);
      EXPECT_EQ(answer.error().message(), c.error);
    }
  }
}

TEST(RequestSession, NoAnswerIsUnreachable) {
  SessionServer server;
  // The answer comes after 800 ms and the client gives up at 200, so even a valid key counts as no
  // answer when it is late.
  server.delay = milliseconds(800);
  server.answer = R"({"key":"0123456789abcdef0123456789abcdef"})";
  HttpClient impatient(HttpOptions{.totalTimeout = milliseconds(200)});
  auto late = server.ask(impatient);
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), ErrSessionUnreachable));
  EXPECT_EQ(sessionErrorText(late.error()).message(), "Servidor offline. Verifique sua conexão.");

  HttpClient client;
  // Nothing is expected to listen on port 1, so the connection is refused at once; the error must
  // be the same as for the time-out above.
  auto refused = requestSession(client, "http://127.0.0.1:1", "linux", {}, {}, "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrSessionUnreachable));
}

// A session service on a raw socket that misbehaves as told: it reads the request, sends the
// pieces of its answer a little apart, and then stalls, streams filler or hangs up.
class ScriptedServer {
 public:
  enum class Then { kStall, kStream, kHangUp };

  // Filler streamed after the pieces: far more than a client should ever read.
  static constexpr std::uint64_t kStreamBytes = 200'000'000;

  // The server is built after the other members, so the pieces and the counter exist before the
  // route that reads them can run.
  ScriptedServer(std::vector<std::string> pieces, Then then)
      : pieces_(std::move(pieces)), then_(then) {
    http_.route("*", [this](LoopExchange& exchange) { serve(exchange); });
    http_.start();
  }

  std::string url() const { return http_.url(); }
  // Bytes of the answer the client took (the kernel's buffers included).
  std::uint64_t sent() const { return sent_; }

 private:
  // A failed write is not counted, and it ends the script.
  bool send(LoopExchange& exchange, std::string_view bytes) {
    if (!exchange.writeRaw(bytes)) return false;
    sent_ += bytes.size();
    return true;
  }

  // The request has been read whole (its headers and the body they announce).
  void serve(LoopExchange& exchange) {
    // The connection ends with the handler, which is all kHangUp needs: it has no branch below.
    exchange.closeAfter();
    for (const std::string& piece : pieces_) {
      if (!send(exchange, piece)) return;
      // The pause makes it likely that each piece reaches the client in a read of its own instead
      // of merged with the next.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    if (then_ == Then::kStream) {
      const std::string filler(64 * 1024, ' ');
      // Ends at the limit or at the first failed write, as when the client has closed the
      // connection; sent_ then shows how far it got.
      while (sent_ < kStreamBytes && send(exchange, filler)) {
      }
    } else if (then_ == Then::kStall) {
      // Until the server stops at the end of the case (the client has left by then).
      (void)exchange.waitFor(never_, std::chrono::seconds(30));
    }
  }

  const std::vector<std::string> pieces_;
  const Then then_;
  // Stays false, so the stall cannot end through this flag.
  const std::atomic<bool> never_ = false;
  std::atomic<std::uint64_t> sent_ = 0;
  LoopHttpServer http_;  // last: stopped before the members its handler uses
};

// The framing brings its own line end, because the CRLF added after it is the blank line that
// closes the headers.
std::string headers(std::string_view statusLine, std::string_view framing) {
  return "HTTP/1.1 " + std::string(statusLine) + "\r\nContent-Type: application/json\r\n" +
         std::string(framing) + "\r\n";
}

// Frames the data as one HTTP chunk, its size in hex first: 26 bytes start with 1a. The zero chunk
// that would end a body is not sent by these cases, so the client sees one that is still open.
std::string chunk(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

TEST(RequestSession, AnswersThatArriveAreDecidedWhateverFollows) {
  using Then = ScriptedServer::Then;
  const std::string key = "0123456789abcdef0123456789abcdef";
  // The note holds brackets and an escaped quote inside a string, so a scan that merely counted
  // brackets would end the object too early.
  const std::string keyJson = R"({"key":")" + key + R"(", "note":"}]\"{"})";
  const std::string banJson = R"({"banned":true,"until":null,"reason":"cheat"})";
  // More than the JSON sent with it, so the client cannot rely on reaching the end of the body.
  const std::string length1000 = "Content-Length: 1000\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string length200MB =
      "Content-Length: " + std::to_string(keyJson.size() + ScriptedServer::kStreamBytes) + "\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    Then then;
    std::string want;  // "key", "ban" or the error's text
    // Wine's WinHTTP hands a chunk over only once the next chunk's size line has come, so a
    // body that stalls right after a whole chunk is not seen before the time-out there.
    bool lastChunkHeldUnderWine = false;
  };
  // Once a JSON value is whole, what follows no longer matters. One cut short makes a 200 invalid
  // and leaves a 403 a plain 403, while a 429 is decided by its status alone. Without a whole
  // status line the server counts as unreachable; with one, broken headers make the answer invalid
  // instead.
  const Case cases[] = {
      {"200 with the key, then the body stalls",
       {headers("200 OK", length1000) + keyJson},
       Then::kStall,
       "key"},
      {"200 with the key in chunks a moment apart, then the body stalls",
       {headers("200 OK", chunked), chunk(keyJson.substr(0, 9)), chunk(keyJson.substr(9))},
       Then::kStall,
       "key",
       true},
      {"200 with the key, then 200 MB",
       {headers("200 OK", length200MB) + keyJson},
       Then::kStream,
       "key"},
      {"200 with the key, then bytes until the client leaves",
       {headers("200 OK", "Connection: close\r\n") + keyJson},
       Then::kStream,
       "key"},
      {"403 with a ban, then the body stalls",
       {headers("403 Forbidden", length1000) + banJson},
       Then::kStall,
       "ban"},
      {"429 whose body trickles",
       {headers("429 Too Many Requests", length1000), "{", "\"", "m"},
       Then::kStall,
       "muitas tentativas"},
      {"429 whose body never starts",
       {headers("429 Too Many Requests", length1000)},
       Then::kStall,
       "muitas tentativas"},
      {"429 with 200 MB",
       {headers("429 Too Many Requests", length200MB)},
       Then::kStream,
       "muitas tentativas"},
      {"200 that stalls inside its JSON",
       {headers("200 OK", length1000) + keyJson.substr(0, 20)},
       Then::kStall,
       "resposta inválida"},
      {"200 that breaks off inside its JSON",
       {headers("200 OK", length1000) + keyJson.substr(0, 20)},
       Then::kHangUp,
       "resposta inválida"},
      {"403 that stalls inside its JSON",
       {headers("403 Forbidden", length1000) + "{\"banned\":"},
       Then::kStall,
       "resposta 403"},
      {"200 of endless blanks",
       {headers("200 OK", "Connection: close\r\n")},
       Then::kStream,
       "resposta inválida"},
      {"hangs up before answering", {}, Then::kHangUp, "servidor inacessível"},
      {"hangs up inside the status line", {"HTTP/1.1 20"}, Then::kHangUp, "servidor inacessível"},
      {"hangs up after the status line",
       {"HTTP/1.1 200 OK\r\nContent-Le"},
       Then::kHangUp,
       "resposta inválida"},
      {"never answers", {}, Then::kStall, "servidor inacessível"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lastChunkHeldUnderWine && platform::name() == "windows") continue;
    ScriptedServer server(c.pieces, c.then);
    // One second is well below the 30 of the stall, so a case that nothing decides earlier ends by
    // the client's time-out.
    HttpClient client(HttpOptions{.totalTimeout = milliseconds(1000)});
    auto answer = requestSession(client, server.url(), "linux", {}, {}, "");
    // A wrong key is printed after the word key, so a failure shows what was parsed.
    const std::string got = !answer              ? answer.error().message()
                            : answer->ban        ? "ban"
                            : answer->key == key ? "key"
                                                 : "key " + answer->key;
    EXPECT_EQ(got, c.want);
    if (c.then == Then::kStream) {
      // A quarter, 50 MB, leaves room for bytes that were sent but only sat in kernel buffers when
      // the client stopped.
      EXPECT_LT(server.sent(), ScriptedServer::kStreamBytes / 4) << "the client read on";
    }
  }
}

TEST(FirstJsonValueEnd, FindsWhereTheFirstValueEnds) {
  struct Case {
    std::string text;
    // No value means more bytes are needed. A number means the text so far is enough to judge, not
    // that it is valid: {] ends at 2 and a leading < at 1, so bad input need not be waited on.
    std::optional<std::size_t> end;
  };
  // The end is the offset just past the value, leading blanks included: 2 blanks and an object of
  // 17 characters give 19. A bare 123 stays open because another digit could follow, while 123 and
  // a blank end at 3.
  const Case cases[] = {
      {"", std::nullopt},
      {"  \r\n\t", std::nullopt},
      {R"({"key":"a"})", 11},
      {R"(  {"a":[1,{"b":2}]} trailing)", 19},
      {R"({"a":"}"})", 9},
      {R"({"a":"\"}"})", 11},
      {R"({"a":"\\"})", 10},
      {R"({"a":[1,2)", std::nullopt},
      {R"({"a":"})", std::nullopt},
      {R"("text" more)", 6},
      {"[]", 2},
      {"{]", 2},
      {"123", std::nullopt},
      {"123 ", 3},
      {"true,", 4},
      {"nul", std::nullopt},
      {"<html>", 1},
      {"}", 1},
      {"\xEF\xBB", std::nullopt},
      {"\xEF\xBB\xBF{}", 5},
      {"\xEF{}", 1},
  };
  // A byte order mark is skipped but counted, so its 3 bytes and {} give 5. Half a mark waits for
  // more, and EF followed by anything else ends at 1.
  for (const Case& c : cases) {
    EXPECT_EQ(firstJsonValueEnd(c.text), c.end) << c.text;
  }
}

TEST(SessionErrorText, UserFacingTexts) {
  EXPECT_EQ(sessionErrorText(ErrSessionRateLimited).message(),
            "Muitas tentativas, aguarde um minuto.");
  const Error other("resposta 500");
  // An error without a text of its own is wrapped: its message stays at the end, and is() still
  // finds the cause.
  const Error text = sessionErrorText(other);
  EXPECT_EQ(text.message(), "não foi possível falar com o servidor: resposta 500");
  EXPECT_TRUE(is(text, other));
}

TEST(BanMessage, DateInTheGivenZoneAndTrimmedReason) {
  const auto until = sys_days(year(2026) / March / 8) + hours(2);
  // The zone is a function giving the offset from UTC in seconds. At -10800, 02:00 on 8 March
  // becomes 23:00 on the 7th, so the day shown depends on the zone passed in.
  auto threeHoursBehind = [](sys_seconds) { return -3 * 3600; };
  auto utc = [](sys_seconds) { return 0; };
  EXPECT_EQ(banMessage(until, "", threeHoursBehind), "Este computador está banido até 07/03.");
  EXPECT_EQ(banMessage(until, "  cheat \n", utc),
            "Este computador está banido até 08/03. Motivo: cheat");
  // A reason of blanks alone is trimmed to nothing and its sentence left out; no end date means a
  // permanent ban.
  EXPECT_EQ(banMessage(std::nullopt, "   ", utc), "Este computador está banido permanentemente.");
}

}  // namespace
}  // namespace qor::launcher
