#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/http_client.h"

namespace qor {

namespace {

using Clock = std::chrono::steady_clock;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const HttpHandler* handler = nullptr;
  HttpResponse block;             // the header block being received
  bool headersDone = false;       // a final (non-1xx) header block has ended
  Clock::time_point lastArrival;  // when the final headers ended or the last body byte came
  bool started = false;           // onResponse has run
  std::optional<Error> handlerError;
  // The speed floor (see HttpRequest::minBytesPerSecond): the span being measured, which starts
  // when the final headers end and moves on by the time the handler takes.
  std::int64_t minBytesPerSecond = 0;
  std::chrono::milliseconds span{0};
  Clock::time_point spanStart;
  std::int64_t spanBytes = 0;
  std::optional<Error> tooSlow;
  const char* method = "GET";
  const std::string* url = nullptr;

  // Counts `bytes` just arrived; false when they end a span whose average fell below the floor.
  bool fastEnough(std::size_t bytes, Clock::time_point now) {
    if (minBytesPerSecond <= 0 || span.count() <= 0) return true;
    spanBytes += static_cast<std::int64_t>(bytes);
    const auto elapsed = now - spanStart;
    if (elapsed < span) return true;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (static_cast<double>(spanBytes) < static_cast<double>(minBytesPerSecond) * seconds) {
      tooSlow = errorf("%s %s: %w (under %d bytes/s for %v)", method, *url, kTimeout,
                       minBytesPerSecond, span);
      return false;
    }
    spanStart = now;
    spanBytes = 0;
    return true;
  }

  // Runs onResponse once, with the status of the final answer.
  bool start() {
    if (started) return true;
    started = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    block.status = static_cast<int>(status);
    if (block.reason.empty()) block.reason = std::string(httpReasonPhrase(block.status));
    if (handler->onResponse) {
      if (auto ok = handler->onResponse(block); !ok) {
        handlerError = ok.error();
        return false;
      }
    }
    return true;
  }
};

// Whether libcurl will follow this answer to another one rather than deliver it.
bool followsRedirect(const HttpResponse& block, long status) {
  const bool redirect = (status >= 300 && status <= 303) || status == 307 || status == 308;
  return redirect && block.headers.contains("location");
}

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx): start its block afresh.
    transfer->block = HttpResponse{};
    const auto firstSpace = line.find(' ');
    const auto secondSpace = firstSpace == std::string_view::npos ? std::string_view::npos
                                                                  : line.find(' ', firstSpace + 1);
    if (secondSpace != std::string_view::npos)
      transfer->block.reason = trim(line.substr(secondSpace + 1));
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) {
      transfer->headersDone = true;
      transfer->lastArrival = transfer->spanStart = Clock::now();
      // The final answer's status is known now: a caller that decides by it alone must not
      // wait for a body that may never come.
      if (!followsRedirect(transfer->block, status) && !transfer->start()) return 0;
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    transfer->block.headers[name] = trim(line.substr(colon + 1));
  }
  return size * count;
}

std::size_t onBodyData(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto arrived = Clock::now();
  transfer->lastArrival = arrived;
  if (!transfer->start()) return 0;
  if (!transfer->fastEnough(size * count, arrived)) return 0;
  if (transfer->handler->onBody) {
    if (auto ok = transfer->handler->onBody(std::string_view(data, size * count)); !ok) {
      transfer->handlerError = ok.error();
      return 0;
    }
    // Time the handler took (a download limit holding the transfer back) is neither the
    // server's silence nor its slowness.
    transfer->lastArrival = Clock::now();
    transfer->spanStart += transfer->lastArrival - arrived;
  }
  return size * count;
}

// Frees a curl header list on every path.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

// One reusable connection context: an easy handle driven by its own multi handle, so a
// transfer can be waited on with a wake-up for cancellation. The multi handle keeps the
// connection open between requests.
class HttpClient::Session {
 public:
  Session() : easy_(curl_easy_init()), multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 2L);
  }
  ~Session() {
    curl_multi_cleanup(multi_);
    curl_easy_cleanup(easy_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }

 private:
  CURL* easy_;
  CURLM* multi_;
};

HttpClient::HttpClient(HttpOptions options) : options_(options) { initCurlOnce(); }

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Session> HttpClient::checkOut() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto session = std::move(idle_.back());
      idle_.pop_back();
      return session;
    }
  }
  return std::make_unique<Session>();
}

void HttpClient::checkIn(std::unique_ptr<Session> session) {
  std::lock_guard lock(mu_);
  if (static_cast<int>(idle_.size()) < options_.maxIdleConnections) {
    idle_.push_back(std::move(session));
  }
}

Result<HttpResponse> HttpClient::perform(const HttpRequest& request, const std::string* postBody,
                                         std::stop_token stop, const HttpHandler& handler) {
  const char* method = postBody ? "POST" : "GET";
  if (stop.stop_requested()) return fail(errorf("%s %s: %w", method, request.url, kCanceled));

  auto session = checkOut();
  CURL* easy = session->easy();
  CURLM* multi = session->multi();
  curl_easy_reset(easy);

  Transfer transfer;
  transfer.easy = easy;
  transfer.handler = &handler;
  transfer.method = method;
  transfer.url = &request.url;
  char curlError[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    headers.list = curl_slist_append(headers.list, (name + ": " + value).c_str());
  }

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  // A proxy's answer to CONNECT is not the server's answer.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  if (options_.receiveBuffer > 0) {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(options_.receiveBuffer));
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout.count()));
  if (options_.keepAlive.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepAlive.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keepAlive.count()));
  }
  if (postBody) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, postBody->c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }

  curl_multi_add_handle(multi, easy);
  std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });

  const auto began = Clock::now();
  const auto stallLimit =
      request.stallTimeout.count() > 0 ? request.stallTimeout : options_.stallTimeout;
  transfer.minBytesPerSecond = request.minBytesPerSecond;
  transfer.span = stallLimit;
  std::optional<Error> failure;
  for (;;) {
    int running = 0;
    if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
      failure = errorf("%s %s: %s", method, request.url, curl_multi_strerror(code));
      break;
    }
    if (running == 0) break;
    if (stop.stop_requested()) {
      failure = errorf("%s %s: %w", method, request.url, kCanceled);
      break;
    }
    auto wait = std::chrono::milliseconds(1000);
    if (options_.headerTimeout.count() > 0 && !transfer.headersDone) {
      curl_off_t sentAfterUs = 0;
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sentAfterUs);
      if (sentAfterUs > 0) {
        const auto deadline =
            began + std::chrono::microseconds(sentAfterUs) + options_.headerTimeout;
        if (Clock::now() >= deadline) {
          failure = errorf("%s %s: %w (timeout awaiting response headers)", method, request.url,
                           kTimeout);
          break;
        }
      }
      wait = std::chrono::milliseconds(100);
    }
    if (stallLimit.count() > 0 && transfer.headersDone) {
      // A server that sent its headers and then nothing would otherwise hold the transfer for
      // ever: keep-alive probes only notice a peer that is gone, not one that is silent.
      const auto deadline = transfer.lastArrival + stallLimit;
      const auto now = Clock::now();
      if (now >= deadline) {
        failure = errorf("%s %s: %w (no data received for %v)", method, request.url, kTimeout,
                         stallLimit);
        break;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  CURLcode result = CURLE_OK;
  int pending = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  curl_multi_remove_handle(multi, easy);

  if (!failure && transfer.tooSlow) failure = transfer.tooSlow;
  if (!failure && transfer.handlerError) failure = transfer.handlerError;
  if (!failure && result != CURLE_OK) {
    const std::string detail = curlError[0] ? curlError : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT) {
      failure = errorf("%s %s: %w (%s)", method, request.url, kTimeout, detail);
    } else {
      failure = errorf("%s %s: %s", method, request.url, detail);
    }
  }
  if (!failure && !transfer.start()) failure = transfer.handlerError;

  if (failure) {
    // A connection cut off mid-answer cannot be reused; a fresh session is cheaper than doubt.
    return fail(*failure);
  }
  HttpResponse response = std::move(transfer.block);
  checkIn(std::move(session));
  return response;
}

}  // namespace qor
