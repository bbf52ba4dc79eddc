// A patch service for tests: serves a manifest (with an entity tag and 304 answers) and file
// contents from memory, honours ranges, records every request, and injects faults on demand.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/sha256.h"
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
    http_.start();
  }
  // The server's threads read the members below; they must end before the members do.
  ~PatchServer() { http_.stop(); }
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
  std::string etag_;
  std::vector<RecordedRequest> requests_;
  std::atomic<int> manifestStatus_ = 0;
  std::atomic<bool> ignoreRanges_ = false;
};

}  // namespace qor::testing
