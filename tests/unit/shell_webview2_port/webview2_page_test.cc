// What the Windows web view serves from memory and what it lets the page reach, over the shell
// suite's fixture page.
#include "shell/webview2/webview2_page.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.h"

namespace qor::shell::webview2 {
namespace {

// The window's origin (web_view_port.h, which only the Windows build can include).
constexpr std::string_view kOrigin = "https://qor-launcher.invalid";

TEST(WebView2PageTest, OnlyTheOriginAndWhatLiesBelowItsRootAreUnderIt) {
  const struct {
    std::string_view uri;
    bool under;
  } cases[] = {
      {"https://qor-launcher.invalid", true},
      {"https://qor-launcher.invalid/", true},
      {"https://qor-launcher.invalid/index.html", true},
      {"https://qor-launcher.invalid/fonts/f.woff2?v=2#x", true},
      {"https://qor-launcher.invalid?x=1", true},
      {"https://qor-launcher.invalid#top", true},
      // Other hosts that begin the same way, other ports, user names, schemes.
      {"https://qor-launcher.invalid.example.com/", false},
      {"https://qor-launcher.invalidx/", false},
      {"https://qor-launcher.invalid:8443/index.html", false},
      {"https://qor-launcher.invalid@example.com/", false},
      {"http://qor-launcher.invalid/index.html", false},
      {"https://example.com/https://qor-launcher.invalid/", false},
      {"https://example.com/?u=https://qor-launcher.invalid/", false},
      {"file:///C:/index.html", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(isUnderOrigin(c.uri, kOrigin), c.under);
    EXPECT_EQ(mayNavigate(c.uri, kOrigin), c.under);
  }
  // An empty origin would let everything through.
  EXPECT_FALSE(isUnderOrigin("https://example.com/", ""));
}

TEST(WebView2PageTest, NavigationGoesOnlyToThePageOrABlankView) {
  EXPECT_TRUE(mayNavigate("about:blank", kOrigin));
  EXPECT_FALSE(mayNavigate("about:blankx", kOrigin));
  EXPECT_FALSE(mayNavigate("about:settings", kOrigin));
  EXPECT_FALSE(mayNavigate("javascript:alert(1)", kOrigin));
  EXPECT_FALSE(mayNavigate("https://example.com/", kOrigin));
}

TEST(WebView2PageTest, TheRequestedPathLosesItsQueryFragmentAndEscapes) {
  const struct {
    std::string_view uri;
    std::optional<std::string> path;
  } cases[] = {
      {"https://qor-launcher.invalid", "/"},
      {"https://qor-launcher.invalid/", "/"},
      {"https://qor-launcher.invalid?x=1", "/"},
      {"https://qor-launcher.invalid/index.html?x=/y#z", "/index.html"},
      {"https://qor-launcher.invalid/img/logo.svg#top", "/img/logo.svg"},
      {"https://qor-launcher.invalid/%66onts/f%2Ewoff2", "/fonts/f.woff2"},
      {"https://qor-launcher.invalid/a%20b%2fc", "/a b/c"},
      {"https://qor-launcher.invalid/%e2%9c%93", "/\xe2\x9c\x93"},
      // Broken or NUL escapes name nothing.
      {"https://qor-launcher.invalid/index.html%", std::nullopt},
      {"https://qor-launcher.invalid/index.html%4", std::nullopt},
      {"https://qor-launcher.invalid/%zzindex.html", std::nullopt},
      {"https://qor-launcher.invalid/index.html%00.png", std::nullopt},
      {"https://example.com/index.html", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(requestedPath(c.uri, kOrigin), c.path);
  }
}

TEST(WebView2PageTest, OnlyWebRequestsAreAnsweredHere) {
  const struct {
    std::string_view uri;
    bool answered;
  } cases[] = {
      {"https://qor-launcher.invalid/index.html", true},
      {"https://example.com/x.js", true},
      {"http://127.0.0.1:8080/", true},
      {"data:image/png;base64,AAAA", false},
      {"blob:https://qor-launcher.invalid/1234", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(answersRequest(c.uri), c.answered);
  }
}

// The header line of `name` in a CRLF-separated block, or nothing.
std::optional<std::string> header(const std::string& headers, std::string_view name) {
  std::string_view rest = headers;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with(name) && line.substr(name.size()).starts_with(": ")) {
      return std::string(line.substr(name.size() + 2));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return std::nullopt;
}

TEST(WebView2PageTest, EmbeddedFilesAreServedWithTheirTypeAndEverythingElseIsRefused) {
  const struct {
    std::string_view method;
    std::string_view uri;
    int status;
    const char* asset;  // the embedded file served, when the status is 200
    std::string_view type;
  } cases[] = {
      {"GET", "https://qor-launcher.invalid/", 200, "index.html", "text/html; charset=utf-8"},
      {"GET", "https://qor-launcher.invalid/index.html?v=3", 200, "index.html",
       "text/html; charset=utf-8"},
      {"GET", "https://qor-launcher.invalid/app.js", 200, "app.js",
       "text/javascript; charset=utf-8"},
      {"GET", "https://qor-launcher.invalid/fonts/f.woff2", 200, "fonts/f.woff2", "font/woff2"},
      {"GET", "https://qor-launcher.invalid/img/bytes.png", 200, "img/bytes.png", "image/png"},
      {"GET", "https://qor-launcher.invalid/img/%6Cogo.svg", 200, "img/logo.svg", "image/svg+xml"},
      // Names match exactly: no case folding, no climbing out, no hidden files.
      {"GET", "https://qor-launcher.invalid/style.css", 404, nullptr, "text/plain; charset=utf-8"},
      {"GET", "https://qor-launcher.invalid/img/../index.html", 404, nullptr,
       "text/plain; charset=utf-8"},
      {"GET", "https://qor-launcher.invalid/%2e%2e/index.html", 404, nullptr,
       "text/plain; charset=utf-8"},
      {"GET", "https://qor-launcher.invalid/.hidden", 404, nullptr, "text/plain; charset=utf-8"},
      {"GET", "https://qor-launcher.invalid/img/", 404, nullptr, "text/plain; charset=utf-8"},
      // Another origin's file of the same name is not the page's.
      {"GET", "https://example.com/index.html", 404, nullptr, "text/plain; charset=utf-8"},
      {"GET", "https://qor-launcher.invalid.example.com/app.js", 404, nullptr,
       "text/plain; charset=utf-8"},
      {"POST", "https://qor-launcher.invalid/index.html", 405, nullptr,
       "text/plain; charset=utf-8"},
      {"get", "https://qor-launcher.invalid/index.html", 405, nullptr, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.uri));
    const PageResponse response = respond(c.method, c.uri, kOrigin);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header(response.headers, "Content-Type"), std::string(c.type));
    EXPECT_EQ(header(response.headers, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(response.headers, "Cache-Control"), "no-store");
    if (c.asset != nullptr) {
      const Asset* asset = findAsset(c.asset);
      ASSERT_NE(asset, nullptr);
      EXPECT_EQ(response.reason, "OK");
      // The embedded bytes themselves, every one (the PNG holds NULs).
      EXPECT_EQ(response.body.data(), asset->bytes.data());
      EXPECT_EQ(response.body.size(), asset->bytes.size());
    } else {
      EXPECT_FALSE(response.body.empty());
      EXPECT_NE(response.reason, "OK");
    }
  }
}

}  // namespace
}  // namespace qor::shell::webview2
