// A real nginx on 127.0.0.1 serving the production patch-service config, for one test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace qor::testing {

// One line of the server's access log.
struct AccessEntry {
  int status = 0;
  std::string method;
  std::string uri;          // as requested, still percent-encoded
  std::string range;        // the "Range" header; empty when none was sent
  std::string ifNoneMatch;  // the "If-None-Match" header; empty when none was sent
  std::int64_t bodyBytes = 0;
};

struct NginxOptions {
  // The release root the server block serves (what "current" is in production).
  std::string releaseRoot;
  // Directives added to the http{} context around the server block, e.g. "limit_rate 40m;".
  std::string extraHttp;
};

class NginxServer {
 public:
  // Starts `nginx -p <prefix>` in the foreground with the server block of
  // deploy/nginx/qor-patch.conf, its listen address moved to a free loopback port and its
  // release root to options.releaseRoot; returns once the port accepts connections. Throws
  // when nginx does not come up. Workers may run as another user: the release root must be
  // world-readable.
  NginxServer(const std::string& prefix, NginxOptions options);
  // Stops nginx and waits for it.
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string apiBase() const;
  std::vector<AccessEntry> accessLog() const;

 private:
  bool tryStart(int port);

  std::string prefix_;
  NginxOptions options_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> nginx_;
};

}  // namespace qor::testing
