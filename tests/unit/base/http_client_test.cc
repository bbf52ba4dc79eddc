#include "base/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/loop_http_server.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using testing::LoopExchange;
using HttpServer = testing::LoopHttpServer;

TEST(HttpClient, StatusReasonHeadersAndBody) {
  HttpServer http;
  http.route("/ok", [](LoopExchange& x) {
    x.respond(200, "hello " + x.request().header("x-test"), "text/plain", {{"ETag", "\"v1\""}});
  });
  http.route("/busy", [](LoopExchange& x) { x.respond(503, ""); });
  http.start();

  HttpClient client;
  auto ok = client.getBody({http.url() + "/ok", {{"X-Test", "there"}}}, {}, 1024);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->first.status, 200);
  EXPECT_EQ(ok->first.header("etag"), "\"v1\"");
  EXPECT_EQ(ok->second, "hello there");

  auto busy = client.getBody({http.url() + "/busy", {}}, {}, 1024);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->first.statusLine(), "503 Service Unavailable");
}

TEST(HttpClient, ReusesConnectionsAcrossRequests) {
  HttpServer http;
  std::mutex mu;
  std::set<int> clientPorts;
  http.route("/x", [&](LoopExchange& x) {
    {
      std::lock_guard lock(mu);
      clientPorts.insert(x.request().clientPort);
    }
    x.respond(200, "x");
  });
  http.start();
  HttpClient client;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.getBody({http.url() + "/x", {}}, {}, 16));
  EXPECT_EQ(clientPorts.size(), 1u);
}

TEST(HttpClient, TransportFailuresAndLimits) {
  HttpServer http;
  http.route("/big", [](LoopExchange& x) { x.respond(200, std::string(100, 'x')); });
  http.start();
  const std::string base = http.url();
  HttpClient client;

  auto tooBig = client.getBody({base + "/big", {}}, {}, 99);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "GET " + base + "/big: answer larger than 99 bytes");

  http.stop();
  auto refused = client.getBody({base + "/big", {}}, {}, 1024);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("GET " + base + "/big: "), std::string::npos);

  auto badUrl = client.getBody({"/api/patch/manifest", {}}, {}, 1024);
  ASSERT_FALSE(badUrl);
}

TEST(HttpClient, HandlerErrorAbortsTheTransfer) {
  HttpServer http;
  http.route("/file", [](LoopExchange& x) { x.respond(503, "publishing"); });
  http.start();
  const Error refusal("not this status");
  HttpHandler handler;
  std::string body;
  handler.onResponse = [&](const HttpResponse& response) -> Status {
    if (response.status != 200) return fail(refusal);
    return {};
  };
  handler.onBody = [&](std::string_view chunk) -> Status {
    body.append(chunk);
    return {};
  };
  HttpClient client;
  auto result = client.get({http.url() + "/file", {}}, {}, handler);
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), refusal));
  EXPECT_EQ(body, "");
}

// A server that sends the headers and the first bytes of a longer body, then stalls until
// released and drops the connection. (The body has a length rather than chunks: Wine's WinHTTP
// holds a chunk back until the next one's header has come.)
void serveStalledBody(HttpServer& http, std::atomic<bool>& release) {
  http.route("/slow", [&](LoopExchange& x) {
    x.closeAfter();
    if (x.beginSized(200, 1000) && x.writeRaw("first")) x.waitFor(release);
  });
}

TEST(HttpClient, StopEndsATransferAtOnce) {
  HttpServer http;
  std::atomic<bool> release = false;
  serveStalledBody(http, release);
  http.start();

  std::stop_source stop;
  std::atomic<bool> gotFirst = false;
  HttpHandler handler;
  handler.onBody = [&](std::string_view) -> Status {
    gotFirst = true;
    return {};
  };
  HttpClient client;
  std::thread canceller([&] {
    while (!gotFirst) std::this_thread::sleep_for(1ms);
    stop.request_stop();
  });
  auto result = client.get({http.url() + "/slow", {}}, stop.get_token(), handler);
  canceller.join();
  release = true;
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), kCanceled)) << result.error().message();
}

TEST(HttpClient, HeaderTimeoutAndTotalTimeout) {
  HttpServer http;
  std::atomic<bool> release = false;
  http.route("/silent", [&](LoopExchange& x) {
    x.waitFor(release);
    x.respond(200, "late");
  });
  serveStalledBody(http, release);
  http.start();

  HttpClient headerLimited(HttpOptions{.headerTimeout = 200ms});
  auto silent = headerLimited.getBody({http.url() + "/silent", {}}, {}, 16);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(is(silent.error(), kTimeout)) << silent.error().message();

  // The header limit never cuts a body that is merely slow.
  HttpClient totalLimited(HttpOptions{.totalTimeout = 300ms, .headerTimeout = 10s});
  auto stalled = totalLimited.getBody({http.url() + "/slow", {}}, {}, 16);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(is(stalled.error(), kTimeout)) << stalled.error().message();
  release = true;
}

// Headers, then `first` body bytes, then silence until `release` (10 s at most); the body is
// never finished.
void serveSilence(HttpServer& http, const std::string& route, std::string first,
                  std::atomic<bool>& release) {
  http.route(route, [&release, first](LoopExchange& x) {
    x.closeAfter();
    // Bounded, so a failed assertion cannot leave the server unable to stop.
    if (x.beginSized(200, first.size() + 1000) && (first.empty() || x.writeRaw(first))) {
      x.waitFor(release, 10s);
    }
  });
}

TEST(HttpClient, StallTimeoutEndsASilentBody) {
  HttpServer http;
  std::atomic<bool> release = false;
  serveSilence(http, "/silent-after-headers", "", release);
  serveSilence(http, "/silent-after-bytes", std::string(1000, 'x'), release);
  // A body that is slow but never silent for long: ten bytes 50 ms apart.
  http.route("/trickle", [](LoopExchange& x) {
    if (!x.beginChunked(200, "text/plain")) return;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(50ms);
      if (!x.chunk("t")) return;
    }
    x.endChunked();
  });
  const std::string fast(256 << 10, 'f');
  http.route("/fast",
             [&fast](LoopExchange& x) { x.respond(200, fast, "application/octet-stream"); });
  http.start();

  struct Case {
    const char* route;
    std::chrono::milliseconds clientLimit;
    std::chrono::milliseconds requestLimit;
    bool timesOut;
    std::int64_t minBytesPerSecond = 0;
    std::chrono::milliseconds hold{0};  // the handler's wait on each chunk
    const char* why = "no data received for 300ms";
  };
  const Case cases[] = {
      {"/silent-after-headers", 300ms, 0ms, true},
      {"/silent-after-bytes", 300ms, 0ms, true},
      {"/silent-after-bytes", 0ms, 300ms, true},  // the request's own limit
      {"/silent-after-bytes", 60s, 300ms, true},  // replaces the client's
      {"/trickle", 300ms, 0ms, false},
      // Never silent for long, but slower than the floor over a stall limit.
      {"/trickle", 300ms, 0ms, true, 8192, 0ms, "under 8192 bytes/s for 300ms"},
      {"/trickle", 0ms, 300ms, true, 8192, 0ms, "under 8192 bytes/s for 300ms"},
      // The handler's time is not the server's: held back over twice the stall limit, the body
      // still counts fast.
      {"/fast", 300ms, 0ms, false, 1 << 20, 40ms},
      // A silent server is a stall, whatever the floor.
      {"/silent-after-bytes", 300ms, 0ms, true, 1 << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    HttpClient client(HttpOptions{.stallTimeout = c.clientLimit, .receiveBuffer = 16 << 10});
    std::string body;
    HttpHandler handler;
    handler.onBody = [&](std::string_view chunk) -> Status {
      body.append(chunk);
      std::this_thread::sleep_for(c.hold);
      return {};
    };
    const auto began = std::chrono::steady_clock::now();
    HttpRequest request{http.url() + c.route, {}, c.requestLimit, c.minBytesPerSecond};
    auto result = client.get(request, {}, handler);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 10s) << "a silent server must not hold the transfer";
    if (!c.timesOut) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(body, std::string_view(c.route) == "/fast" ? fast : "tttttttttt");
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(is(result.error(), kTimeout)) << result.error().message();
    EXPECT_EQ(result.error().message(), "GET " + request.url + ": i/o timeout (" + c.why + ")");
    if (std::string_view(c.route) != "/trickle") {
      EXPECT_EQ(body.size(), std::string_view(c.route) == "/silent-after-bytes" ? 1000u : 0u);
    }
  }
  release = true;
}

}  // namespace
}  // namespace qor
