// An HTTP client: streaming bodies, cancellation through a stop token, connection reuse across
// requests and threads. Over libcurl (http_client_curl.cc), with the proxy from the environment,
// or over WinHTTP on Windows (http_client_winhttp.cc), with TLS through the system and the
// system's proxy settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qor {

struct HttpOptions {
  // Limit for a whole exchange, body included; zero means none.
  std::chrono::milliseconds totalTimeout{0};
  std::chrono::milliseconds connectTimeout{10'000};
  // TCP keep-alive probes on idle connections; zero turns keep-alive off.
  std::chrono::seconds keepAlive{30};
  // Limit for the answer's headers once the request has been sent; zero means none.
  std::chrono::milliseconds headerTimeout{0};
  // Limit for a silence in the answer once its headers are in: no body byte for this long
  // fails the transfer as a time-out. Zero means none.
  std::chrono::milliseconds stallTimeout{0};
  // Connections kept open between requests for reuse.
  int maxIdleConnections = 8;
  // Most bytes taken from the connection at a time, per transfer; zero means libcurl's 16 KiB.
  // A larger buffer passes a large body on in fewer, larger chunks.
  std::size_t receiveBuffer = 0;
};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Above zero: this request's stall limit, in place of the client's (see HttpOptions).
  std::chrono::milliseconds stallTimeout{0};
  // Above zero: the slowest body this request accepts, in bytes per second, averaged over
  // spans of the stall limit from the headers on (none without a stall limit). A body byte that
  // ends a span whose average fell short fails the transfer as a time-out, so a server that
  // sends just often enough never to be silent cannot hold it. Time the handler takes (a
  // download limit holding the transfer back) is not counted; a silent server is left to the
  // stall limit.
  std::int64_t minBytesPerSecond = 0;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // "Service Unavailable"; the standard phrase when the server sent none
  std::map<std::string, std::string> headers;  // lower-case names; the last value of each

  // "503 Service Unavailable"
  std::string statusLine() const;
  // The value of a header, empty when absent; `name` in lower case.
  std::string header(const std::string& name) const;
};

// The kind of getBody's failure when the body goes past its limit.
extern const Error ErrAnswerTooLarge;

// What a request does with its answer. onResponse runs once, when the final answer's headers
// are complete and before any body byte; onBody receives the body in order. An error returned
// by either aborts the transfer and becomes the request's error.
struct HttpHandler {
  std::function<Status(const HttpResponse&)> onResponse;
  std::function<Status(std::string_view chunk)> onBody;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a GET and streams its answer to `handler`. Blocks until the body has ended, the
  // transfer failed, or `stop` was requested; a stop ends the transfer at once and fails with
  // an error of kind kCanceled. Transport failures carry the HTTP library's own text; time-outs
  // (the header, stall and total limits included) are of kind kTimeout. Any thread may call;
  // concurrent calls use separate connections.
  [[nodiscard]] Result<HttpResponse> get(const HttpRequest& request, std::stop_token stop,
                                         const HttpHandler& handler);

  // Sends a GET and collects the body, failing past `limit` bytes with ErrAnswerTooLarge.
  [[nodiscard]] Result<std::pair<HttpResponse, std::string>> getBody(const HttpRequest& request,
                                                                     std::stop_token stop,
                                                                     std::size_t limit);

  // Sends a POST with `body` and streams the answer to `handler`, like get().
  [[nodiscard]] Result<HttpResponse> post(const HttpRequest& request, std::string_view body,
                                          std::stop_token stop, const HttpHandler& handler);

 private:
  class Session;
  std::unique_ptr<Session> checkOut();
  void checkIn(std::unique_ptr<Session> session);
  Result<HttpResponse> perform(const HttpRequest& request, const std::string* postBody,
                               std::stop_token stop, const HttpHandler& handler);

  HttpOptions options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_;
};

// The standard reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view httpReasonPhrase(int status);

}  // namespace qor
