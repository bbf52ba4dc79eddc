// A patch service for tests: serves a manifest (with an entity tag and 304 answers) and file
// contents from memory, honours ranges, records every request, and injects faults on demand.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "patcher/chunk_list.h"
#include "patcher/chunker.h"
#include "patcher/manifest.h"
#include "support/http_server.h"

namespace qor::testing {

struct RecordedRequest {
  std::string path;         // after "/api/patch/files/", or "manifest"
  std::string range;        // the "Range" header, empty when absent
  std::string ifNoneMatch;  // the "If-None-Match" header
};

class PatchServer {
 public:
  PatchServer() {
    http_.server().Get(
        "/api/patch/manifest",
        [this](const httplib::Request& req, httplib::Response& res) { serveManifest(req, res); });
    http_.server().Get(
        R"(/api/patch/files/(.+))",
        [this](const httplib::Request& req, httplib::Response& res) { serveFile(req, res); });
    http_.server().Get(
        R"(/api/patch/chunks/(.+))",
        [this](const httplib::Request& req, httplib::Response& res) { serveChunkList(req, res); });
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
  using Fault = std::function<bool(const httplib::Request&, httplib::Response&, int attempt)>;
  void setFault(const std::string& path, Fault fault) {
    std::lock_guard lock(mu_);
    faults_[path] = std::move(fault);
  }

  // A fault: for the first `attempts` requests of the file, the answer's headers and `bytes`
  // bytes of the content from the requested offset (206 for a range, else 200), then silence
  // until the server closes (10 s at most); normal service afterwards.
  Fault silenceAfter(std::size_t bytes, int attempts = INT_MAX) {
    return
        [this, bytes, attempts](const httplib::Request& req, httplib::Response& res, int attempt) {
          if (attempt > attempts) return false;
          std::string first = startAnswer(req, res).substr(0, bytes);
          res.set_chunked_content_provider(
              "application/octet-stream",
              [this, first = std::move(first)](std::size_t sent, httplib::DataSink& sink) {
                if (sent == 0 && !first.empty()) return sink.write(first.data(), first.size());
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
    return [this, bytes, every, attempts](const httplib::Request& req, httplib::Response& res,
                                          int attempt) {
      if (attempt > attempts) return false;
      const std::string rest = startAnswer(req, res);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      res.set_chunked_content_provider(
          "application/octet-stream",
          [this, rest, bytes, every, until](std::size_t sent, httplib::DataSink& sink) {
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
    return [this](const httplib::Request&, httplib::Response& res, int) {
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
  std::string startAnswer(const httplib::Request& req, httplib::Response& res) {
    const std::string content = contentOf(req.matches[1]);
    if (req.ranges.empty()) {
      res.status = 200;
      return content;
    }
    const std::size_t size = content.size();
    const std::size_t offset = std::min(static_cast<std::size_t>(req.ranges[0].first), size);
    const auto asked = req.ranges[0].second;
    const std::size_t end = asked < 0 ? size : std::min(static_cast<std::size_t>(asked) + 1, size);
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                        std::to_string(end - 1) + "/" + std::to_string(size));
    return content.substr(offset, end > offset ? end - offset : 0);
  }

  // A fault: status 200 with `prefix` followed by `extra` bytes of `filler`, whatever range
  // was asked for; sent as fast as the client takes it, until it stops reading.
  static Fault overlong(std::string prefix, std::size_t extra, char filler = 'X') {
    return [prefix = std::move(prefix), extra, filler](const httplib::Request&,
                                                       httplib::Response& res, int) {
      res.status = 200;
      const std::size_t total = prefix.size() + extra;
      res.set_chunked_content_provider(
          "application/octet-stream",
          [prefix, total, filler](std::size_t sent, httplib::DataSink& sink) {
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
  void serveManifest(const httplib::Request& req, httplib::Response& res) {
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

  void serveChunkList(const httplib::Request& req, httplib::Response& res) {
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

  void serveFile(const httplib::Request& req, httplib::Response& res) {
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
    // httplib answers a "Range" request itself: 206 with the slice, or 416.
    res.set_content(content, "application/octet-stream");
  }

 public:
  // Sends `content` whole with status 200, whatever range was asked for.
  static void sendWhole(httplib::Response& res, std::string content) {
    res.status = 200;
    res.set_chunked_content_provider(
        "application/octet-stream",
        [content = std::move(content)](std::size_t offset, httplib::DataSink& sink) {
          if (offset < content.size()) {
            return sink.write(content.data() + offset, content.size() - offset);
          }
          sink.done();
          return true;
        });
  }

 private:
  HttpServer http_;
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
