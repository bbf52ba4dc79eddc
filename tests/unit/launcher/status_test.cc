// The server's state and the news against real servers on loopback.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "launcher/app.h"
#include "platform/platform.h"
#include "support/loop_http_server.h"
#include "support/temp_dir.h"

namespace qor::launcher {
namespace {

using testing::LoopExchange;
using testing::LoopHttpServer;
using testing::TempDir;
using testing::writeBytes;

// A news service that answers every request with the status and body it is given and notes the
// client port each request came from (one port, one connection).
class NewsServer {
 public:
  NewsServer() {
    http_.route("/api/news", [this](LoopExchange& exchange) {
      int status = 0;
      std::string body;
      {
        std::lock_guard lock(mu_);
        ports_.push_back(exchange.request().clientPort);
        status = status_;
        body = body_;
      }
      exchange.respond(status, body, "text/html");
    });
    http_.start();
  }

  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<int> ports() {
    std::lock_guard lock(mu_);
    return ports_;
  }
  std::string url() const { return http_.url(); }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<int> ports_;
  LoopHttpServer http_;  // last: stopped before the members its handler uses
};

TEST(GetNews, AnyOtherStatusIsReportedWhateverItsBody) {
  struct Case {
    std::string name;
    int status;
    std::size_t bodySize;
    std::string statusLine;
    bool connectionReused;  // the body was read to its end
  };
  const Case cases[] = {
      {"short error page", 503, 300, "503 Service Unavailable", true},
      {"no body", 404, 0, "404 Not Found", true},
      {"5 MiB error page", 502, 5u << 20, "502 Bad Gateway", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewsServer server;
    TempDir client;
    writeBytes(
        client.file("QorLauncher.dev.json"),
        R"({"host":"127.0.0.1","login":15000,"game":15100,"api":")" + server.url() + R"("})");
    App app(client.path());
    server.answer(c.status, std::string(c.bodySize, 'x'));
    for (int i = 0; i < 2; ++i) {
      auto news = app.GetNews();
      ASSERT_FALSE(news);
      EXPECT_EQ(news.error().message(), server.url() + "/api/news?limit=8: " + c.statusLine);
    }
    const std::vector<int> ports = server.ports();
    ASSERT_EQ(ports.size(), 2u);
    // A body left unread must never leave its connection for the next request. Keeping a
    // connection whose answer was read whole is a saving only, which the WinHTTP client does
    // not always make after an error status.
    if (c.connectionReused && platform::name() == "windows") continue;
    EXPECT_EQ(ports[0] == ports[1], c.connectionReused);
  }
}

}  // namespace
}  // namespace qor::launcher
