/*
 * Turns the public calls into perform(), whose body pointer alone tells a POST from a GET. getBody
 * supplies its own handler, which fills a local string while perform runs. An error from that
 * handler ends the transfer and comes back as perform's error, which is how the size limit reaches
 * the caller.
 */
#include "base/http_client.h"

#include <charconv>

#include "base/format.h"

// What both systems' clients share: the answer's accessors, the calls built on perform(), and
// the reason phrases.
namespace qor {

const Error ErrAnswerTooLarge("answer too large");

std::string HttpResponse::statusLine() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

std::string HttpResponse::header(const std::string& name) const {
  // The match is exact and stored names are lower case, so "Content-Length" would find nothing.
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

Result<HttpResponse> HttpClient::get(const HttpRequest& request, std::stop_token stop,
                                     const HttpHandler& handler) {
  return perform(request, nullptr, std::move(stop), handler);
}

Result<std::pair<HttpResponse, std::string>> HttpClient::getBody(const HttpRequest& request,
                                                                 std::stop_token stop,
                                                                 std::size_t limit) {
  std::string body;
  HttpHandler handler;
  // Both callbacks capture locals by reference, which holds because perform calls them only before
  // it returns.
  handler.onResponse = [&](const HttpResponse& response) -> Status {
    // Sized once from the announced length: growing by doubling would hold two copies of a
    // large body (a manifest of tens of thousands of files) at the moment it grows.
    const std::string announced = response.header("content-length");
    std::size_t length = 0;
    const auto [end, err] =
        std::from_chars(announced.data(), announced.data() + announced.size(), length);
    // A missing, malformed or overflowing length, or one above the limit, only skips the
    // reservation; onBody enforces the limit on the bytes that really arrive.
    if (err == std::errc() && end == announced.data() + announced.size() && length <= limit) {
      body.reserve(length);
    }
    return {};
  };
  handler.onBody = [&](std::string_view chunk) -> Status {
    // Checked before appending, so `body` never exceeds the limit: with a limit of 10 and 8 bytes
    // held, a chunk of 2 fits and one of 3 fails.
    if (body.size() + chunk.size() > limit) {
      return fail(Error(format("GET %s: answer larger than %d bytes", request.url, limit),
                        {ErrAnswerTooLarge}));
    }
    body.append(chunk);
    return {};
  };
  auto response = perform(request, nullptr, std::move(stop), handler);
  if (!response) return fail(response.error());
  return std::pair{std::move(*response), std::move(body)};
}

Result<HttpResponse> HttpClient::post(const HttpRequest& request, std::string_view body,
                                      std::stop_token stop, const HttpHandler& handler) {
  // perform needs a std::string that lives until it returns. An empty body still sends a POST,
  // since the pointer is not null.
  const std::string postBody(body);
  return perform(request, &postBody, std::move(stop), handler);
}

// The views point at string literals and stay valid. For an unlisted code the empty phrase makes
// statusLine print the number alone.
std::string_view httpReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace qor
