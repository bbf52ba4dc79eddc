// The libcurl client's proxy settings, which come from the environment. (The Windows client
// takes the system's proxy settings through WinHTTP instead.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "support/http_server.h"

namespace qor {
namespace {

using testing::HttpServer;

// Sets environment variables for one scope and puts back what was there.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> values) {
    for (const char* name : kProxyVariables) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  static constexpr const char* kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                    "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                                    "no_proxy",    "NO_PROXY"};

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Upper-case HTTP_PROXY can be set by anyone who sends a "Proxy:" header to a CGI program, so
// it is never read; the other variables keep their usual meaning.
TEST(HttpClient, ProxyFromTheEnvironment) {
  HttpServer origin;
  origin.server().Get("/where", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  origin.start();
  HttpServer proxy;
  proxy.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("proxy", "text/plain");
  });
  proxy.start();

  struct Case {
    std::vector<std::pair<std::string, std::string>> environment;
    const char* answeredBy;
  };
  const std::string via = proxy.url();
  const Case cases[] = {
      {{}, "direct"},
      {{{"HTTP_PROXY", via}}, "direct"},
      {{{"http_proxy", via}}, "proxy"},
      {{{"ALL_PROXY", via}}, "proxy"},
      {{{"all_proxy", via}}, "proxy"},
      {{{"HTTPS_PROXY", via}}, "direct"},  // for https addresses only
      {{{"http_proxy", via}, {"NO_PROXY", "127.0.0.1"}}, "direct"},
      {{{"http_proxy", via}, {"no_proxy", "127.0.0.1"}}, "direct"},
      {{{"HTTP_PROXY", via}, {"ALL_PROXY", via}}, "proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.environment));
    const ScopedEnvironment environment(c.environment);
    HttpClient client;
    auto answer = client.getBody({origin.url() + "/where", {}}, {}, 64);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->second, c.answeredBy);
  }
}

}  // namespace
}  // namespace qor
