// A patch service for tests on both systems: serves a manifest (with an entity tag and 304
// answers) and file contents from memory, honours ranges, records every request, and injects
// faults on demand. It runs on the scripted server of support/loop_http_server.h; a fault writes
// its answer into a PatchResponse (a status, headers, and a whole body or a body produced piece
// by piece), which the server then sends.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "base/sha256.h"
#include "patcher/chunk_list.h"
#include "patcher/chunker.h"
#include "patcher/manifest.h"
#include "support/loop_http_server.h"

namespace qor::testing {

struct RecordedRequest {
  std::string path;         // after "/api/patch/files/", or "manifest"
  std::string range;        // the "Range" header, empty when absent
  std::string ifNoneMatch;  // the "If-None-Match" header
};

// A request as a fault sees it.
struct PatchRequest {
  const LoopRequest* raw = nullptr;
  // [1]: the path after the route's prefix, percent-decoded.
  std::vector<std::string> matches;
  // The first range of the "Range" header: (first, last), -1 where the header leaves it out
  // ("bytes=5-" is (5, -1), "bytes=-5" is (-1, 5)); empty without a valid header.
  std::vector<std::pair<long long, long long>> ranges;

  std::string get_header_value(const std::string& name) const {
    std::string lower;
    for (const char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return raw->header(lower);
  }
  bool has_header(const std::string& name) const {
    std::string lower;
    for (const char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return raw->headers.count(lower) != 0;
  }
};

// Where a body produced piece by piece goes. write() is false once the client is gone.
class PatchSink {
 public:
  explicit PatchSink(std::function<bool(std::string_view)> write) : write_(std::move(write)) {}
  bool write(const char* data, std::size_t size) {
    if (!write_(std::string_view(data, size))) return false;
    written_ += size;
    return true;
  }
  void done() { done_ = true; }
  bool isDone() const { return done_; }
  std::size_t written() const { return written_; }

 private:
  std::function<bool(std::string_view)> write_;
  std::size_t written_ = 0;
  bool done_ = false;
};

// An answer as a fault writes it. A whole body (set_content) is cut to the request's range when
// the status stays 200; a body of known length (set_content_provider) is asked for the range's
// bytes; a chunked body (set_chunked_content_provider) is sent as produced. A producer that
// returns false ends the connection there.
struct PatchResponse {
  using ChunkedProvider = std::function<bool(std::size_t sent, PatchSink& sink)>;
  using SizedProvider =
      std::function<bool(std::size_t offset, std::size_t length, PatchSink& sink)>;

  int status = -1;  // 200 unless set
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType;
  ChunkedProvider chunked;
  SizedProvider sized;
  std::size_t sizedLength = 0;

  void set_header(const std::string& name, const std::string& value) {
    headers.emplace_back(name, value);
  }
  void set_content(std::string content, std::string type) {
    body = std::move(content);
    contentType = std::move(type);
  }
  void set_chunked_content_provider(std::string type, ChunkedProvider provider) {
    contentType = std::move(type);
    chunked = std::move(provider);
  }
  void set_content_provider(std::size_t length, std::string type, SizedProvider provider) {
    sizedLength = length;
    contentType = std::move(type);
    sized = std::move(provider);
  }
};

class PatchServer {
 public:
  PatchServer() {
    http_.route("*", [this](LoopExchange& exchange) { dispatch(exchange); });
    http_.start();
  }
  // The server's threads read the members below; they must end before the members do. A
  // silent answer (see silenceAfter) ends first, or the server could not stop.
  ~PatchServer() {
    closing_ = true;
    http_.stop();
  }
  PatchServer(const PatchServer&) = delete;
  PatchServer& operator=(const PatchServer&) = delete;

  // Publishes `files` (path -> content) as version `version`; "keep" for the paths in `keep`.
  void publish(const std::string& version, const std::map<std::string, std::string>& files,
               const std::vector<std::string>& keep = {}) {
    std::lock_guard lock(mu_);
    contents_ = files;
    manifest_ = patcher::Manifest{version, {}};
    for (const auto& [path, content] : files) {
      const auto digest = sha256(content);
      patcher::File file{path, static_cast<std::int64_t>(content.size()),
                         toHex(digest.data(), digest.size()), false};
      for (const auto& k : keep) file.Keep = file.Keep || k == path;
      manifest_.Files.push_back(file);
    }
    etag_ = "\"" + version + "\"";
  }

  // Serves `manifest` as it stands (for digests that do not match the content, and the like).
  void setManifest(const patcher::Manifest& manifest) {
    std::lock_guard lock(mu_);
    manifest_ = manifest;
  }

  // The entity tag sent with the manifest; empty sends none.
  void setETag(const std::string& etag) {
    std::lock_guard lock(mu_);
    etag_ = etag;
  }

  // Answers the manifest request with this status instead (0 restores normal service).
  void setManifestStatus(int status) { manifestStatus_ = status; }

  // A fault for one file: called before it is served; returns true when it has answered.
  using Fault = std::function<bool(const PatchRequest&, PatchResponse&, int attempt)>;
  void setFault(const std::string& path, Fault fault) {
    std::lock_guard lock(mu_);
    faults_[path] = std::move(fault);
  }

  // A fault: for the first `attempts` requests of the file, the answer's headers and `bytes`
  // bytes of the content from the requested offset (206 for a range, else 200), then silence
  // until the server closes (10 s at most); normal service afterwards.
  Fault silenceAfter(std::size_t bytes, int attempts = INT_MAX) {
    return [this, bytes, attempts](const PatchRequest& req, PatchResponse& res, int attempt) {
      if (attempt > attempts) return false;
      const std::string rest = startAnswer(req, res);
      // A length rather than chunks: every client hands over the first bytes as they come.
      res.set_content_provider(
          rest.size(), "application/octet-stream",
          [this, first = rest.substr(0, bytes)](std::size_t, std::size_t, PatchSink& sink) {
            if (sink.written() == 0 && !first.empty()) {
              return sink.write(first.data(), first.size());
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!closing_ && std::chrono::steady_clock::now() < until) {
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return false;
          });
      return true;
    };
  }

  // A fault: for the first `attempts` requests of the file, the answer's headers and then
  // `bytes` bytes of the content from the requested offset every `every`: never silent for
  // long, but slow (10 s at most, or until the server closes); normal service afterwards.
  Fault trickle(std::size_t bytes, std::chrono::milliseconds every, int attempts = INT_MAX) {
    return
        [this, bytes, every, attempts](const PatchRequest& req, PatchResponse& res, int attempt) {
          if (attempt > attempts) return false;
          const std::string rest = startAnswer(req, res);
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          res.set_chunked_content_provider(
              "application/octet-stream",
              [this, rest, bytes, every, until](std::size_t sent, PatchSink& sink) {
                if (sent >= rest.size()) {
                  sink.done();
                  return true;
                }
                std::this_thread::sleep_for(every);
                if (closing_ || std::chrono::steady_clock::now() >= until) return false;
                return sink.write(rest.data() + sent, std::min(bytes, rest.size() - sent));
              });
          return true;
        };
  }

  // A fault: no answer at all, not even headers, until the server closes (10 s at most).
  Fault noAnswer() {
    return [this](const PatchRequest&, PatchResponse& res, int) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!closing_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      res.status = 503;
      return true;
    };
  }

  // The status and Content-Range of an answer to `req` (206 for a range, else 200), and the
  // bytes of the file's content it asks for.
  std::string startAnswer(const PatchRequest& req, PatchResponse& res) {
    const std::string content = contentOf(req.matches[1]);
    if (req.ranges.empty()) {
      res.status = 200;
      return content;
    }
    const auto [offset, end] = rangeOf(req.ranges[0], content.size());
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                        std::to_string(end - 1) + "/" +
                                        std::to_string(content.size()));
    return content.substr(offset, end > offset ? end - offset : 0);
  }

  // A fault: status 200 with `prefix` followed by `extra` bytes of `filler`, whatever range
  // was asked for; sent as fast as the client takes it, until it stops reading.
  static Fault overlong(std::string prefix, std::size_t extra, char filler = 'X') {
    return [prefix = std::move(prefix), extra, filler](const PatchRequest&, PatchResponse& res,
                                                       int) {
      res.status = 200;
      const std::size_t total = prefix.size() + extra;
      res.set_chunked_content_provider(
          "application/octet-stream", [prefix, total, filler](std::size_t sent, PatchSink& sink) {
            if (sent >= total) {
              sink.done();
              return true;
            }
            if (sent < prefix.size()) {
              return sink.write(prefix.data() + sent, prefix.size() - sent);
            }
            const std::string piece(std::min<std::size_t>(64 << 10, total - sent), filler);
            return sink.write(piece.data(), piece.size());
          });
      return true;
    };
  }

  // Serves `text` as the chunk list of `path` at "/api/patch/chunks/<escaped path>"; a path
  // without one answers 404, and an empty text takes it away. Its requests are recorded as
  // "chunks/<path>".
  void setChunkList(const std::string& path, std::string text) {
    std::lock_guard lock(mu_);
    if (text.empty()) {
      chunkLists_.erase(path);
    } else {
      chunkLists_[path] = std::move(text);
    }
  }

  // Serves a chunk list, cut from its content, for every published file large enough to have one.
  void publishChunkLists() {
    for (const auto& file : manifest().Files) {
      if (file.Size < patcher::kChunkListMinFileSize) continue;
      setChunkList(file.Path, patcher::encodeChunkList(chunkListOf(contentOf(file.Path))));
    }
  }

  static patcher::ChunkList chunkListOf(const std::string& content) {
    patcher::ChunkList list;
    list.Size = static_cast<std::int64_t>(content.size());
    const auto digest = sha256(content);
    list.SHA256 = toHex(digest.data(), digest.size());
    patcher::ChunkCutter cutter([&list](const patcher::Chunk& c) { list.Chunks.push_back(c); });
    cutter.update(content);
    cutter.finish();
    return list;
  }

  // The bytes of `path` its requests asked for: each range's length ("bytes=a-b"), or what lies
  // past its start ("bytes=a-"), or the whole content (no range).
  std::int64_t bytesAsked(const std::string& path) {
    const auto size = static_cast<std::int64_t>(contentOf(path).size());
    std::int64_t total = 0;
    for (const auto& r : fileRequests(path)) {
      long long from = 0;
      long long to = 0;
      if (r.range.empty()) {
        total += size;
      } else if (std::sscanf(r.range.c_str(), "bytes=%lld-%lld", &from, &to) == 2) {
        total += std::min<std::int64_t>(to, size - 1) - from + 1;
      } else if (std::sscanf(r.range.c_str(), "bytes=%lld-", &from) == 1) {
        total += size - from;
      }
    }
    return total;
  }

  // Answers 200 with the whole file even when a range was asked for.
  void ignoreRanges(bool ignore) { ignoreRanges_ = ignore; }

  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<RecordedRequest> fileRequests(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (auto& r : requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  void clearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

  std::string url() const { return http_.url(); }

  // The published content of `path`; empty when there is none.
  std::string contentOf(const std::string& path) {
    std::lock_guard lock(mu_);
    const auto found = contents_.find(path);
    return found == contents_.end() ? std::string() : found->second;
  }
  const patcher::Manifest& manifest() const { return manifest_; }

 private:
  // [offset, end) of `range` in a body of `size` bytes, clamped to it.
  static std::pair<std::size_t, std::size_t> rangeOf(std::pair<long long, long long> range,
                                                     std::size_t size) {
    const auto whole = static_cast<long long>(size);
    long long first = range.first;
    long long last = range.second;
    if (first < 0) {  // the last `last` bytes
      first = std::max(0LL, whole - last);
      last = whole - 1;
    } else if (last < 0 || last >= whole) {
      last = whole - 1;
    }
    first = std::min(first, whole);
    return {static_cast<std::size_t>(first), static_cast<std::size_t>(std::max(first, last + 1))};
  }

  // True when `range` asks for at least one byte of a body of `size` bytes.
  static bool satisfiable(std::pair<long long, long long> range, std::size_t size) {
    const auto whole = static_cast<long long>(size);
    if (range.first < 0) return range.second > 0 && whole > 0;
    return range.first < whole && (range.second < 0 || range.second >= range.first);
  }

  static std::string decoded(std::string_view text) { return percentDecoded(text); }

  // "bytes=a-b", "bytes=a-" or "bytes=-n" (the first of a list); nothing for anything else.
  static std::vector<std::pair<long long, long long>> rangesOf(const std::string& header) {
    if (header.rfind("bytes=", 0) != 0) return {};
    std::string range = header.substr(
        6, header.find(',') == std::string::npos ? std::string::npos : header.find(',') - 6);
    const auto dash = range.find('-');
    if (dash == std::string::npos) return {};
    const auto number = [](const std::string& text, long long& value) {
      if (text.empty()) {
        value = -1;
        return true;
      }
      if (text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) {
        return false;
      }
      value = std::stoll(text);
      return true;
    };
    long long first = -1;
    long long last = -1;
    if (!number(range.substr(0, dash), first) || !number(range.substr(dash + 1), last)) return {};
    if (first < 0 && last < 0) return {};
    return {{first, last}};
  }

  void dispatch(LoopExchange& exchange) {
    const LoopRequest& raw = exchange.request();
    PatchRequest req;
    req.raw = &raw;
    req.ranges = rangesOf(raw.header("range"));
    PatchResponse res;
    const auto routed = [&](std::string_view prefix) {
      if (raw.path.size() <= prefix.size() || raw.path.compare(0, prefix.size(), prefix) != 0) {
        return false;
      }
      req.matches = {raw.path, decoded(std::string_view(raw.path).substr(prefix.size()))};
      return true;
    };
    if (raw.path == "/api/patch/manifest") {
      serveManifest(req, res);
    } else if (routed("/api/patch/files/")) {
      serveFile(req, res);
    } else if (routed("/api/patch/chunks/")) {
      serveChunkList(req, res);
    } else {
      res.status = 404;
    }
    send(exchange, req, res);
  }

  // Writes `res` as the answer to `req`.
  static void send(LoopExchange& exchange, const PatchRequest& req, PatchResponse& res) {
    if (res.status < 0) res.status = 200;
    const auto head = [&](std::string_view framing) {
      std::string text = "HTTP/1.1 " + std::to_string(res.status);
      text += ' ';
      text += httpReasonPhrase(res.status);
      text += "\r\n";
      text += framing;
      if (!res.contentType.empty()) text += "Content-Type: " + res.contentType + "\r\n";
      for (const auto& [name, value] : res.headers) text += name + ": " + value + "\r\n";
      text += "\r\n";
      return text;
    };
    if (res.chunked) {
      if (!exchange.writeRaw(head("Transfer-Encoding: chunked\r\n"))) return exchange.closeAfter();
      PatchSink sink([&exchange](std::string_view data) { return exchange.chunk(data); });
      while (!sink.isDone()) {
        if (!res.chunked(sink.written(), sink)) return exchange.closeAfter();
      }
      if (!exchange.endChunked()) exchange.closeAfter();
      return;
    }
    std::size_t begin = 0;
    std::size_t end = res.sized ? res.sizedLength : res.body.size();
    if (res.status == 200 && !req.ranges.empty()) {
      if (!satisfiable(req.ranges[0], end)) {
        res = PatchResponse{};
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(end));
        exchange.writeRaw(head("Content-Length: 0\r\n"));
        return;
      }
      const std::size_t size = end;
      std::tie(begin, end) = rangeOf(req.ranges[0], size);
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(begin) + "-" +
                                          std::to_string(end - 1) + "/" + std::to_string(size));
    }
    const std::string length = "Content-Length: " + std::to_string(end - begin) + "\r\n";
    if (!res.sized) {
      std::string answer = head(length);
      answer.append(res.body, begin, end - begin);
      if (!exchange.writeRaw(answer)) exchange.closeAfter();
      return;
    }
    if (!exchange.writeRaw(head(length))) return exchange.closeAfter();
    PatchSink sink([&exchange](std::string_view data) { return exchange.writeRaw(data); });
    while (begin + sink.written() < end) {
      const std::size_t at = begin + sink.written();
      if (!res.sized(at, end - at, sink)) return exchange.closeAfter();
    }
  }

  void serveManifest(const PatchRequest& req, PatchResponse& res) {
    std::lock_guard lock(mu_);
    requests_.push_back({"manifest", "", req.get_header_value("If-None-Match")});
    if (manifestStatus_ != 0) {
      res.status = manifestStatus_;
      return;
    }
    if (!etag_.empty() && req.get_header_value("If-None-Match") == etag_) {
      res.status = 304;
      return;
    }
    if (!etag_.empty()) res.set_header("ETag", etag_);
    res.set_content(patcher::encodeManifest(manifest_), "application/json");
  }

  void serveChunkList(const PatchRequest& req, PatchResponse& res) {
    const std::string path = req.matches[1];
    std::lock_guard lock(mu_);
    requests_.push_back({"chunks/" + path, req.get_header_value("Range"), ""});
    const auto found = chunkLists_.find(path);
    if (found == chunkLists_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(found->second, "application/json");
  }

  void serveFile(const PatchRequest& req, PatchResponse& res) {
    const std::string path = req.matches[1];
    Fault fault;
    std::string content;
    bool found = false;
    int attempt = 0;
    {
      std::lock_guard lock(mu_);
      requests_.push_back({path, req.get_header_value("Range"), ""});
      for (const auto& r : requests_) attempt += r.path == path ? 1 : 0;
      if (auto f = faults_.find(path); f != faults_.end()) fault = f->second;
      if (auto c = contents_.find(path); c != contents_.end()) {
        content = c->second;
        found = true;
      }
    }
    if (fault && fault(req, res, attempt)) return;
    if (!found) {
      res.status = 404;
      return;
    }
    if (ignoreRanges_ && req.has_header("Range")) {
      sendWhole(res, content);
      return;
    }
    // send() answers a range: 206 with the slice, or 416.
    res.set_content(content, "application/octet-stream");
  }

 public:
  // Sends `content` whole with status 200, whatever range was asked for.
  static void sendWhole(PatchResponse& res, std::string content) {
    res.status = 200;
    res.set_chunked_content_provider(
        "application/octet-stream",
        [content = std::move(content)](std::size_t offset, PatchSink& sink) {
          if (offset < content.size()) {
            return sink.write(content.data() + offset, content.size() - offset);
          }
          sink.done();
          return true;
        });
  }

 private:
  LoopHttpServer http_;
  std::mutex mu_;
  patcher::Manifest manifest_;
  std::map<std::string, std::string> contents_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, std::string> chunkLists_;
  std::string etag_;
  std::vector<RecordedRequest> requests_;
  std::atomic<int> manifestStatus_ = 0;
  std::atomic<bool> ignoreRanges_ = false;
  std::atomic<bool> closing_ = false;
};

}  // namespace qor::testing
