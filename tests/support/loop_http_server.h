// A scripted HTTP/1.1 server on 127.0.0.1 for tests on both systems, built on base/socket.h: each
// route's handler writes its answer as it likes (a whole answer, chunks with pauses, raw bytes,
// or nothing before closing), connections are kept alive between requests, and each request
// reports the client's port. Stopped and joined on destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/socket.h"

namespace qor::testing {

struct LoopRequest {
  std::string method;
  std::string target;                          // "/path?query" as sent
  std::string path;                            // without the query
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  int clientPort = 0;

  std::string header(const std::string& name) const;
};

// `text` with its "%XX" escapes decoded (a malformed escape stays as it is).
std::string percentDecoded(std::string_view text);

// One request's answer, written by its handler on the connection.
class LoopExchange {
 public:
  LoopExchange(NativeSocket socket, const LoopRequest& request, const std::atomic<bool>& stopping)
      : socket_(socket), request_(request), stopping_(stopping) {}

  const LoopRequest& request() const { return request_; }

  // A whole answer with a Content-Length.
  bool respond(int status, std::string_view body, std::string_view contentType = "text/plain",
               const std::vector<std::pair<std::string, std::string>>& headers = {});
  // The headers of an answer announcing a body of `length` bytes, which writeRaw then sends (or
  // fails to).
  bool beginSized(int status, std::size_t length,
                  std::string_view contentType = "application/octet-stream");
  // The headers of a chunked answer, its chunks and its end.
  bool beginChunked(int status, std::string_view contentType = "application/octet-stream");
  bool chunk(std::string_view data);
  bool endChunked();
  // Bytes as they are, for answers no helper writes.
  bool writeRaw(std::string_view bytes);

  // The connection ends after this answer (also when the handler wrote nothing).
  void closeAfter() { close_ = true; }
  bool closing() const { return close_; }
  bool wroteSomething() const { return wrote_; }

  // Waits until `released` is true, the server stops or `limit` passes (so that a failed test
  // cannot leave the server unable to stop). True when released.
  bool waitFor(const std::atomic<bool>& released,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  NativeSocket socket_;
  const LoopRequest& request_;
  const std::atomic<bool>& stopping_;
  bool close_ = false;
  bool wrote_ = false;
};

class LoopHttpServer {
 public:
  using Handler = std::function<void(LoopExchange&)>;

  LoopHttpServer() = default;
  LoopHttpServer(const LoopHttpServer&) = delete;
  LoopHttpServer& operator=(const LoopHttpServer&) = delete;
  ~LoopHttpServer() { stop(); }

  // Handles requests for `path` (the query left out); "*" handles every path no route names.
  // Before start() only.
  void route(const std::string& path, Handler handler) { routes_[path] = std::move(handler); }

  // Listens on 127.0.0.1 with a port chosen by the system. Throws when it cannot.
  void start();
  // Closes the listener (later connections are refused) and every connection, and joins.
  void stop();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void acceptLoop();
  void serve(UniqueSocket socket);
  const Handler* find(const std::string& path) const;

  std::map<std::string, Handler> routes_;
  UniqueSocket listener_;
  std::unique_ptr<WakeSignal> wake_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<NativeSocket> open_;
  std::vector<std::thread> connections_;
};

}  // namespace qor::testing
