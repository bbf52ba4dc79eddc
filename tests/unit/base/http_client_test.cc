#include "base/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "support/http_server.h"

namespace qor {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;

TEST(HttpClient, StatusReasonHeadersAndBody) {
  HttpServer http;
  http.server().Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("ETag", "\"v1\"");
    res.set_content("hello " + req.get_header_value("X-Test"), "text/plain");
  });
  http.server().Get("/busy",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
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
  http.server().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    clientPorts.insert(req.remote_port);
    res.set_content("x", "text/plain");
  });
  http.start();
  HttpClient client;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.getBody({http.url() + "/x", {}}, {}, 16));
  EXPECT_EQ(clientPorts.size(), 1u);
}

TEST(HttpClient, TransportFailuresAndLimits) {
  HttpServer http;
  http.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100, 'x'), "text/plain");
  });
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
  http.server().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("publishing", "text/plain");
  });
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

// A server that sends the headers and a first chunk, then stalls.
void serveStalledBody(HttpServer& http, std::atomic<bool>& release) {
  http.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset == 0) return sink.write("first", 5);
                                       while (!release) std::this_thread::sleep_for(5ms);
                                       return false;
                                     });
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
  http.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(5ms);
    res.set_content("late", "text/plain");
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

}  // namespace
}  // namespace qor
