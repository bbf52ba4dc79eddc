// How the Windows web view serves the page and what it lets the page reach: pure functions over
// URIs as WebView2 hands them over (canonical: lower-case scheme and host, no default port, the
// path still escaped), so that they are tested on every system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor::shell::webview2 {

// True when `uri` is `origin` ("https://host", no trailing slash) or lies below its root (a
// query or fragment right after the host counts as the root's). Only
// exact, canonical spellings count: "https://host.evil", "https://host:8443/" and
// "https://host@evil/" are elsewhere.
bool isUnderOrigin(std::string_view uri, std::string_view origin);

// The view may show `uri`: the page's own documents, and about:blank (which a new view shows
// before its first navigation).
bool mayNavigate(std::string_view uri, std::string_view origin);

// The embedded file's path that `uri` asks for ("/fonts/a b.woff2" for ".../fonts/a%20b.woff2"),
// without its query and fragment and with its escapes undone. Nothing when `uri` is not under
// `origin` or its escapes are broken or hide a NUL.
std::optional<std::string> requestedPath(std::string_view uri, std::string_view origin);

// The view's requests this program answers: every http and https one (the page's from memory,
// all others with 404, so that the page never reaches the network). The rest (data:, blob:)
// never leave the view and are left to it.
bool answersRequest(std::string_view uri);

// The answer to one request of the view.
struct PageResponse {
  int status;
  std::string_view reason;
  // CRLF-separated header lines, as CreateWebResourceResponse takes them.
  std::string headers;
  // The embedded bytes (they live as long as the program) or a short fixed text.
  std::string_view body;
};

// A GET of an embedded file under `origin` is answered with the file and its Content-Type;
// another method is refused with 405 and anything else is 404, so that the page never reaches
// the network nor any other origin's content.
PageResponse respond(std::string_view method, std::string_view uri, std::string_view origin);

}  // namespace qor::shell::webview2
