/*
 * Runs one acceptor thread and one thread per connection, which reads requests in turn and calls
 * the route's handler on that same thread. Bytes received beyond one request are kept for the
 * next, so a client may send several at once. The accept loop and stop() share the open sockets
 * and connection threads under mu_, while routes are read without a lock and so must be complete
 * before start(). Stopping ends the acceptor first, then breaks the connections and joins their
 * threads.
 */
#include "support/loop_http_server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "base/http_client.h"
#include "support/sockets.h"

namespace qor::testing {
namespace {

// What a request may hold, so that a broken client cannot make the server grow without bound.
constexpr std::size_t kMaxHead = 64 * 1024;
// Checked against the announced Content-Length, before the rest of the body is awaited.
constexpr std::size_t kMaxBody = 1 << 20;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

std::string statusLine(int status) {
  std::string line = "HTTP/1.1 " + std::to_string(status);
  line += ' ';
  line += httpReasonPhrase(status);
  line += "\r\n";
  return line;
}

// Reads one request from `socket`, whose unread bytes so far are in `pending`. False when the
// connection ends or breaks before a whole request came.
bool readRequest(NativeSocket socket, std::string& pending, LoopRequest& request) {
  char buffer[16 * 1024];
  std::size_t headEnd;
  // Searches all the unread bytes each time, since the blank line may be split between two
  // receives.
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > kMaxHead) return false;
    const std::ptrdiff_t n = receiveSome(socket, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string head = pending.substr(0, headEnd);
  pending.erase(0, headEnd + 4);

  std::size_t lineEnd = head.find("\r\n");
  const std::string first = head.substr(0, lineEnd);
  const auto space = first.find(' ');
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
  // "/a?b=1" and the path "/a". Without a first space the search starts at npos and finds nothing.
  const auto secondSpace = first.find(' ', space == std::string::npos ? space : space + 1);
  if (space == std::string::npos || secondSpace == std::string::npos) return false;
  request.method = first.substr(0, space);
  request.target = first.substr(space + 1, secondSpace - space - 1);
  request.path = request.target.substr(0, request.target.find('?'));
  // The head was cut before its final line break, so the last header runs to the end of the
  // string. A line without a colon is skipped, and a repeated header keeps its last value.
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? lineEnd : lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }

  std::size_t length = 0;
  const std::string announced = request.header("content-length");
  if (!announced.empty()) {
    const auto [end, err] =
        std::from_chars(announced.data(), announced.data() + announced.size(), length);
    // The whole value must be a number: "12x" stops the parse early and the request is refused, as
    // is a value that overflows.
    if (err != std::errc() || end != announced.data() + announced.size() || length > kMaxBody) {
      return false;
    }
  }
  while (pending.size() < length) {
    const std::ptrdiff_t n = receiveSome(socket, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  request.body = pending.substr(0, length);
  pending.erase(0, length);
  return true;
}

}  // namespace

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%41" at the end of the text still qualifies (0 + 2 < 3) and becomes 'A'; in "%4g" the parse
    // stops after one digit, so the percent sign is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string hex(text.substr(i + 1, 2));
      char* end = nullptr;
      const long value = std::strtol(hex.c_str(), &end, 16);
      if (end == hex.c_str() + 2) {
        out += static_cast<char>(value);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// `name` must be in lower case, as readRequest stores the names. An absent header and an empty one
// look the same.
std::string LoopRequest::header(const std::string& name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

bool LoopExchange::writeRaw(std::string_view bytes) {
  // Set even if the send fails, so that serve() does not add a 500 after a partial answer.
  wrote_ = true;
  return sendAll(socket_, bytes) == 0;
}

bool LoopExchange::respond(int status, std::string_view body, std::string_view contentType,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string answer = statusLine(status);
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!body.empty()) {
    answer += "Content-Type: ";
    answer += contentType;
    answer += "\r\n";
  }
  for (const auto& [name, value] : headers) answer += name + ": " + value + "\r\n";
  // Announced only if closeAfter() was called before this; a later call still ends the connection,
  // but without telling the client.
  if (close_) answer += "Connection: close\r\n";
  answer += "\r\n";
  answer += body;
  return writeRaw(answer);
}

// The bytes that follow are not counted. A handler that sends fewer than `length` must call
// closeAfter(), or the client would take the next answer as the rest of this body.
bool LoopExchange::beginSized(int status, std::size_t length, std::string_view contentType) {
  std::string answer = statusLine(status);
  answer += "Content-Length: " + std::to_string(length) + "\r\nContent-Type: ";
  answer += contentType;
  answer += "\r\n\r\n";
  return writeRaw(answer);
}

bool LoopExchange::beginChunked(int status, std::string_view contentType) {
  std::string answer = statusLine(status);
  answer += "Transfer-Encoding: chunked\r\nContent-Type: ";
  answer += contentType;
  answer += "\r\n\r\n";
  return writeRaw(answer);
}

bool LoopExchange::chunk(std::string_view data) {
  // A chunk of size zero would end the body, which is endChunked()'s task.
  if (data.empty()) return true;
  std::array<char, 16> size{};
  // The size goes out in hexadecimal: 26 bytes are announced as "1a".
  const auto end = std::to_chars(size.data(), size.data() + size.size(), data.size(), 16).ptr;
  std::string out(size.data(), end);
  out += "\r\n";
  out += data;
  out += "\r\n";
  return writeRaw(out);
}

bool LoopExchange::endChunked() { return writeRaw("0\r\n\r\n"); }

bool LoopExchange::waitFor(const std::atomic<bool>& released,
                           std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!released && !stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return released;
}

void LoopHttpServer::start() {
  auto wake = WakeSignal::make();
  if (!wake) throw std::runtime_error("test server: " + wake.error().message());
  wake_ = std::make_unique<WakeSignal>(std::move(*wake));
  listener_ = listenLoopback(64, &port_);
  if (!listener_) throw std::runtime_error("cannot bind the test server");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void LoopHttpServer::stop() {
  // Nothing to do if the server never started or has already stopped, so the destructor may follow
  // an explicit stop().
  if (!acceptor_.joinable()) return;
  stopping_ = true;
  wake_->raise();
  // Once the acceptor has ended, no connection can be added behind the lists taken below.
  acceptor_.join();
  listener_.reset();  // later connections are refused
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    // Wakes the threads blocked in a receive; their sockets are closed by serve() itself.
    for (NativeSocket socket : open_) (void)shutdownSocket(socket, ShutDirection::kBoth);
    connections.swap(connections_);
  }
  // Joined without mu_, because serve() needs it to remove its socket before it ends.
  for (std::thread& connection : connections) connection.join();
}

void LoopHttpServer::acceptLoop() {
  for (;;) {
    std::array<SocketWait, 2> waits{
        {{.socket = listener_.get(), .read = true}, {.socket = wake_->handle(), .read = true}}};
    if (waitSockets(waits, 1000) < 0 && !isInterrupted(lastSocketError())) return;
    if (stopping_ || waits[1].ready) return;
    if (!waits[0].ready) continue;
    int error = 0;
    UniqueSocket socket = acceptSocket(listener_.get(), &error);
    if (!socket) continue;
    // Held across both additions, so the socket is listed before its thread can remove it.
    // Finished threads stay in connections_ until stop() joins them.
    std::lock_guard lock(mu_);
    open_.push_back(socket.get());
    connections_.emplace_back(
        [this, socket = std::move(socket)]() mutable { serve(std::move(socket)); });
  }
}

const LoopHttpServer::Handler* LoopHttpServer::find(const std::string& path) const {
  auto found = routes_.find(path);
  if (found == routes_.end()) found = routes_.find("*");
  return found == routes_.end() ? nullptr : &found->second;
}

void LoopHttpServer::serve(UniqueSocket socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int clientPort = 0;
  if (::getpeername(socket.get(), reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
      peer.ss_family == AF_INET) {
    clientPort = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
  }
  std::string pending;
  while (!stopping_) {
    LoopRequest request;
    if (!readRequest(socket.get(), pending, request)) break;
    request.clientPort = clientPort;
    LoopExchange exchange(socket.get(), request, stopping_);
    // Done before the handler runs, so that respond() can announce the close.
    if (lower(request.header("connection")) == "close") exchange.closeAfter();
    if (const Handler* handler = find(request.path)) {
      (*handler)(exchange);
      // A silent handler gets a 500 unless it called closeAfter(), which lets a test drop the
      // connection without an answer.
      if (!exchange.wroteSomething() && !exchange.closing()) exchange.respond(500, "no answer");
    } else {
      exchange.respond(404, "no route");
    }
    if (exchange.closing()) break;
  }
  // The socket leaves open_ before it is closed on return, so stop() cannot shut down a descriptor
  // number that has since been reused.
  std::lock_guard lock(mu_);
  std::erase(open_, socket.get());
}

}  // namespace qor::testing
