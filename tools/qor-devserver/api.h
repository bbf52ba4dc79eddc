// The operator's HTTP API for the launcher: server status, news and the launcher session, plus
// the development hooks end-to-end tests read (/dev/last-session, /dev/connections).
#pragma once

#include <httplib.h>

#include <mutex>
#include <optional>
#include <string>

#include "game_servers.h"
#include "issued_keys.h"
#include "scenarios.h"
#include "shutdown.h"

namespace qor::devserver {

class Api {
 public:
  Api(const Scenarios& scenarios, IssuedKeys& keys, const ConnectionLog& connections,
      Shutdown& shutdown)
      : scenarios_(scenarios), keys_(keys), connections_(connections), shutdown_(shutdown) {}
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // GET /api/status, GET /api/news, POST /api/launcher/session, GET /dev/last-session and
  // GET /dev/connections. The handlers run on the server's threads, several at once.
  void addRoutes(httplib::Server& server);

 private:
  void status(httplib::Response& response) const;
  void news(const httplib::Request& request, httplib::Response& response) const;
  void session(const httplib::Request& request, httplib::Response& response);
  void lastSession(httplib::Response& response) const;
  void connections(httplib::Response& response) const;

  const Scenarios& scenarios_;
  IssuedKeys& keys_;
  const ConnectionLog& connections_;
  Shutdown& shutdown_;

  mutable std::mutex mu_;
  std::optional<std::string> lastSessionBody_;  // guarded by mu_
};

}  // namespace qor::devserver
