// winhttp.h needs windows.h's types first.
// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/http_client.h"
#include "base/win32.h"

namespace qor {
namespace {

using Clock = std::chrono::steady_clock;

// The bytes taken from the connection at a time when the options name no size (as libcurl).
constexpr std::size_t kDefaultReceiveBuffer = 16 * 1024;
constexpr DWORD kMaxRedirects = 10;

// Closes a WinHTTP handle on every path.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(HINTERNET handle = nullptr) {
    if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
    handle_ = handle;
  }
  HINTERNET release() { return std::exchange(handle_, nullptr); }

 private:
  HINTERNET handle_ = nullptr;
};

// WinHTTP's text for its own codes lives in its module; other codes are the system's.
std::string winhttpText(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (length > 0 && text != nullptr) message = win32::narrow(std::wstring_view(text, length));
    if (text != nullptr) ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
      message.pop_back();
    }
    if (message.empty()) message = "WinHTTP error " + std::to_string(code);
    return message;
  }
  return win32::errorOf("", code).message();
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The status line's reason and the headers of the final answer.
void parseHead(std::string_view raw, HttpResponse& response) {
  bool first = true;
  while (!raw.empty()) {
    const auto end = raw.find("\r\n");
    const std::string_view line = raw.substr(0, end);
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 2);
    if (first) {
      first = false;
      const auto firstSpace = line.find(' ');
      const auto secondSpace = firstSpace == std::string_view::npos
                                   ? std::string_view::npos
                                   : line.find(' ', firstSpace + 1);
      if (secondSpace != std::string_view::npos)
        response.reason = trim(line.substr(secondSpace + 1));
      continue;
    }
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      response.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
  }
}
// One request's state, shared by the call that runs it, a worker thread that makes its WinHTTP
// calls, and WinHTTP's callbacks. The calls are asynchronous on Windows and complete through
// the callbacks, but some WinHTTPs (Wine's) block in them until data comes; on the worker they
// cannot hold the caller, whose every wait is its own: bounded by the header, stall and total
// limits and ended at once by a stop. Whatever WinHTTP may still use after the caller has left
// (the request's headers, body and receive buffer) lives here, and the last of the three owners
// to let go frees it.
struct Transfer {
  std::mutex mu;
  std::condition_variable changed;
  // The call under way on the worker, and what it returned.
  std::function<BOOL()> call;
  bool callPending = false;
  bool callReturned = false;
  BOOL callResult = FALSE;
  DWORD callError = 0;
  bool quit = false;  // the worker ends once its call has returned
  // What the callbacks report about the operation that the call started.
  bool completed = false;
  DWORD error = 0;
  DWORD bytes = 0;       // bytes available or read
  bool stopped = false;  // the caller's stop token fired

  std::wstring headers;
  std::string body;
  std::string buffer;
  std::atomic<int> references{3};  // the caller, the worker, the handle until its closing

  void release() {
    if (references.fetch_sub(1) == 1) delete this;
  }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return callPending || quit; });
      if (!callPending) break;
      callPending = false;
      auto current = std::move(call);
      lock.unlock();
      const BOOL result = current();
      const DWORD code = result ? 0 : ::GetLastError();
      lock.lock();
      callResult = result;
      callError = code;
      callReturned = true;
      changed.notify_all();
    }
    lock.unlock();
    release();
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  auto* transfer = reinterpret_cast<Transfer*>(context);
  if (transfer == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    transfer->release();
    return;
  }
  std::lock_guard lock(transfer->mu);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      transfer->bytes = info != nullptr ? *static_cast<DWORD*>(info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      transfer->bytes = length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      transfer->error = info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError
                                        : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    default:
      return;
  }
  transfer->completed = true;
  transfer->changed.notify_all();
}

// Why a wait ended.
enum class Waited { kDone, kStopped, kDeadline };

// Runs `call` on the worker and waits until the operation it starts has completed (or the call
// failed), the stop, or `deadline`.
Waited runCall(Transfer& transfer, std::function<BOOL()> call, Clock::time_point deadline) {
  std::unique_lock lock(transfer.mu);
  transfer.completed = false;
  transfer.error = 0;
  transfer.bytes = 0;
  transfer.callReturned = false;
  transfer.call = std::move(call);
  transfer.callPending = true;
  transfer.changed.notify_all();
  const bool ended = transfer.changed.wait_until(lock, deadline, [&] {
    return transfer.stopped ||
           (transfer.callReturned && (!transfer.callResult || transfer.completed));
  });
  if (transfer.stopped) return Waited::kStopped;
  if (!ended) return Waited::kDeadline;
  return Waited::kDone;
}

// The speed floor of HttpRequest::minBytesPerSecond, measured as the libcurl client does.
struct SpeedFloor {
  std::int64_t minBytesPerSecond = 0;
  std::chrono::milliseconds span{0};
  Clock::time_point spanStart;
  std::int64_t spanBytes = 0;

  bool fastEnough(std::size_t bytes, Clock::time_point now) {
    if (minBytesPerSecond <= 0 || span.count() <= 0) return true;
    spanBytes += static_cast<std::int64_t>(bytes);
    const auto elapsed = now - spanStart;
    if (elapsed < span) return true;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (static_cast<double>(spanBytes) < static_cast<double>(minBytesPerSecond) * seconds) {
      return false;
    }
    spanStart = now;
    spanBytes = 0;
    return true;
  }
};

DWORD millisecondsOf(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return 0;  // no limit
  return limit.count() > INT_MAX ? INT_MAX : static_cast<DWORD>(limit.count());
}

}  // namespace

// One WinHTTP session: its pool of connections, kept open between requests for reuse.
class HttpClient::Session {
 public:
  Session() {
    // The system's proxy settings (automatic configuration included) where the system knows
    // this access type, else the configured default.
    handle_.reset(::WinHttpOpen(L"QorLauncher", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                WINHTTP_FLAG_ASYNC));
    if (!handle_) {
      handle_.reset(::WinHttpOpen(L"QorLauncher", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                  WINHTTP_FLAG_ASYNC));
    }
    if (!handle_) error_ = ::GetLastError();
  }

  HINTERNET handle() const { return handle_.get(); }
  DWORD error() const { return error_; }

 private:
  Handle handle_;
  DWORD error_ = 0;
};

HttpClient::HttpClient(HttpOptions options) : options_(options) {}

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
  const auto failWith = [&](std::string_view detail) {
    return fail(errorf("%s %s: %s", method, request.url, detail));
  };
  if (stop.stop_requested()) return fail(errorf("%s %s: %w", method, request.url, kCanceled));

  // Only http and https addresses, taken apart by the system.
  const auto wideUrl = win32::widen(request.url);
  if (!wideUrl) return failWith("URL is not UTF-8");
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wideUrl->c_str(), static_cast<DWORD>(wideUrl->size()), 0, &parts)) {
    return failWith(winhttpText(::GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return failWith("unsupported protocol");
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";

  // Request headers as one block; a line break inside one would start a header of its own.
  std::wstring headers;
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos || name.empty()) {
      return failWith("invalid request header " + name);
    }
    const auto line = win32::widen(name + ": " + value + "\r\n");
    if (!line) return failWith("request header " + name + " is not UTF-8");
    headers += *line;
  }
  if (postBody && postBody->size() > static_cast<std::size_t>(MAXDWORD)) {
    return failWith("request body too large");
  }

  auto session = checkOut();
  if (!session->handle()) return failWith(winhttpText(session->error()));
  Handle connection(::WinHttpConnect(session->handle(), host.c_str(), parts.nPort, 0));
  if (!connection) return failWith(winhttpText(::GetLastError()));
  HINTERNET req =
      ::WinHttpOpenRequest(connection.get(), postBody ? L"POST" : L"GET", target.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (req == nullptr) return failWith(winhttpText(::GetLastError()));

  auto* transfer = new Transfer;
  transfer->headers = std::move(headers);
  if (postBody) transfer->body = *postBody;
  transfer->buffer.assign(
      std::min<std::size_t>(
          options_.receiveBuffer > 0 ? options_.receiveBuffer : kDefaultReceiveBuffer, MAXDWORD),
      '\0');
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(transfer);
  if (!::WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
      ::WinHttpSetStatusCallback(
          req, onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
          0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    const DWORD code = ::GetLastError();
    ::WinHttpCloseHandle(req);
    delete transfer;  // no callback and no worker knows it
    return failWith(winhttpText(code));
  }
  try {
    std::thread([transfer] { transfer->work(); }).detach();
  } catch (const std::system_error& e) {
    ::WinHttpCloseHandle(req);  // its closing lets go of the handle's share
    transfer->release();        // and the worker's
    transfer->release();
    return failWith(std::string("cannot start a thread: ") + e.what());
  }
  // Every path out closes the handle (ending what WinHTTP still does with it), lets the worker
  // end once its call has returned, and lets go of the caller's share.
  struct Ending {
    HINTERNET req;
    Transfer* transfer;
    ~Ending() {
      ::WinHttpCloseHandle(req);
      {
        std::lock_guard lock(transfer->mu);
        transfer->quit = true;
        transfer->changed.notify_all();
      }
      transfer->release();
    }
  } ending{req, transfer};

  // Redirects stay within http and https (the only schemes WinHTTP speaks); from https to http
  // they are refused, WinHTTP's default.
  DWORD redirects = kMaxRedirects;
  ::WinHttpSetOption(req, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                     sizeof redirects);
  DWORD noCookies = WINHTTP_DISABLE_COOKIES;
  ::WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies);
  // The system bounds name resolution, connecting and sending; the waits below bound the rest.
  const int connectMs = static_cast<int>(millisecondsOf(options_.connectTimeout));
  ::WinHttpSetTimeouts(req, connectMs, connectMs, connectMs, 0);

  const std::stop_callback onStop(stop, [transfer] {
    std::lock_guard lock(transfer->mu);
    transfer->stopped = true;
    transfer->changed.notify_all();
  });
  const auto never = Clock::time_point::max();
  const auto totalDeadline =
      options_.totalTimeout.count() > 0 ? Clock::now() + options_.totalTimeout : never;
  const auto stallLimit =
      request.stallTimeout.count() > 0 ? request.stallTimeout : options_.stallTimeout;

  // Runs one WinHTTP call until `limit`; `why` names a passed limit in the error.
  const auto step = [&](std::function<BOOL()> call, Clock::time_point limit,
                        std::string_view why) -> std::optional<Error> {
    const auto deadline = std::min(limit, totalDeadline);
    switch (runCall(*transfer, std::move(call), deadline)) {
      case Waited::kStopped:
        return errorf("%s %s: %w", method, request.url, kCanceled);
      case Waited::kDeadline:
        if (deadline == totalDeadline) {
          return errorf("%s %s: %w (operation timed out after %v)", method, request.url, kTimeout,
                        options_.totalTimeout);
        }
        return errorf("%s %s: %w (%s)", method, request.url, kTimeout, why);
      case Waited::kDone:
        break;
    }
    std::lock_guard lock(transfer->mu);
    const DWORD code = !transfer->callResult ? transfer->callError : transfer->error;
    if (code == ERROR_WINHTTP_TIMEOUT) {
      return errorf("%s %s: %w (%s)", method, request.url, kTimeout, winhttpText(code));
    }
    if (code != 0) return errorf("%s %s: %s", method, request.url, winhttpText(code));
    return std::nullopt;
  };

  HttpResponse response;
  const auto run = [&]() -> std::optional<Error> {
    // The header limit counts from the start of sending: a request is a few hundred bytes, and
    // some WinHTTPs report the sending complete only once the answer has begun.
    const auto headerDeadline =
        options_.headerTimeout.count() > 0 ? Clock::now() + options_.headerTimeout : never;
    const std::string_view headerWhy = "timeout awaiting response headers";
    if (auto failed = step(
            [req, transfer, context] {
              void* body = transfer->body.empty() ? WINHTTP_NO_REQUEST_DATA : transfer->body.data();
              const auto size = static_cast<DWORD>(transfer->body.size());
              return ::WinHttpSendRequest(req,
                                          transfer->headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS
                                                                    : transfer->headers.c_str(),
                                          static_cast<DWORD>(transfer->headers.size()), body, size,
                                          size, context);
            },
            headerDeadline, headerWhy)) {
      return failed;
    }
    if (auto failed = step([req] { return ::WinHttpReceiveResponse(req, nullptr); }, headerDeadline,
                           headerWhy)) {
      return failed;
    }
    // The final answer (after redirects and interim answers): its status decides now, before
    // any body byte, so a caller that decides by it alone does not wait for a body.
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return errorf("%s %s: %s", method, request.url, winhttpText(::GetLastError()));
    }
    DWORD rawSize = 0;
    ::WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &rawSize, WINHTTP_NO_HEADER_INDEX);
    if (rawSize > 0 && rawSize < (1u << 24)) {
      std::wstring raw(rawSize / sizeof(wchar_t) + 1, L'\0');
      if (::WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                raw.data(), &rawSize, WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(rawSize / sizeof(wchar_t));
        parseHead(win32::narrow(raw), response);
      }
    }
    response.status = static_cast<int>(status);
    if (response.reason.empty()) response.reason = std::string(httpReasonPhrase(response.status));
    if (handler.onResponse) {
      if (auto ok = handler.onResponse(response); !ok) return ok.error();
    }

    const std::string stallWhy = format("no data received for %v", stallLimit);
    SpeedFloor floor{.minBytesPerSecond = request.minBytesPerSecond,
                     .span = stallLimit,
                     .spanStart = Clock::now()};
    const auto capacity = static_cast<DWORD>(transfer->buffer.size());
    for (;;) {
      const auto stallDeadline = stallLimit.count() > 0 ? Clock::now() + stallLimit : never;
      if (auto failed = step([req] { return ::WinHttpQueryDataAvailable(req, nullptr); },
                             stallDeadline, stallWhy)) {
        return failed;
      }
      DWORD available = 0;
      {
        std::lock_guard lock(transfer->mu);
        available = transfer->bytes;
      }
      if (available == 0) return std::nullopt;  // the body has ended
      const DWORD want = std::min(available, capacity);
      if (auto failed = step(
              [req, transfer, want] {
                return ::WinHttpReadData(req, transfer->buffer.data(), want, nullptr);
              },
              stallDeadline, stallWhy)) {
        return failed;
      }
      DWORD got = 0;
      {
        std::lock_guard lock(transfer->mu);
        got = std::min(transfer->bytes, want);
      }
      if (got == 0) return std::nullopt;
      const auto arrived = Clock::now();
      if (!floor.fastEnough(got, arrived)) {
        return errorf("%s %s: %w (under %d bytes/s for %v)", method, request.url, kTimeout,
                      request.minBytesPerSecond, stallLimit);
      }
      if (handler.onBody) {
        // No call is under way: the buffer is the caller's until the next one.
        if (auto ok = handler.onBody(std::string_view(transfer->buffer.data(), got)); !ok) {
          return ok.error();
        }
        // Time the handler took is neither the server's silence nor its slowness.
        floor.spanStart += Clock::now() - arrived;
      }
    }
  };
  if (const std::optional<Error> failure = run()) {
    // A connection cut off mid-answer cannot be reused; a fresh session is cheaper than doubt.
    return fail(*failure);
  }
  checkIn(std::move(session));
  return response;
}

}  // namespace qor
