// The headless shell's HTTP server on loopback: the page's files, bridge calls and events.
//
//   GET  /, /<asset>               the embedded page (no token)
//   POST /bridge/call/<Operation>  header X-Qor-Token; body = the JSON argument (empty: none)
//                                  200 {"ok":true,"result":...} | 200 {"ok":false,"error":"..."}
//                                  404 unknown operation, 403 missing or wrong token
//   GET  /bridge/events?token=...  Server-Sent Events, to every connected client
//
// Requests whose Host is not 127.0.0.1:<port> or localhost:<port> are refused (a page on
// another site reaching us through DNS rebinding); no CORS headers are ever sent. The page's
// routes (its files and the events) take no body; every refusal is decided from the headers,
// before the body is read. Every answer closes its connection (Connection: close); connections
// are bounded as connections.h says.
//
// Lives on its Loop's thread: every member runs there. Each bridge call runs on a thread of
// its own while its request waits, so calls run side by side; a call still running when the
// server goes keeps running and its answer is dropped.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shell/shell.h"
#include "shell/web/connections.h"
#include "shell/web/loop.h"

namespace qor::shell {

class BridgeServer {
 public:
  // `app` must outlive every call that the server starts.
  BridgeServer(std::shared_ptr<Loop> loop, Application& app, std::string token,
               ConnectionLimits limits = {});
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port) and returns the port. Call once, on the
  // thread whose default context is the loop's.
  [[nodiscard]] Result<int> listen(int port);

  // Sends `chunk` (already framed) to every events client.
  void broadcast(std::string_view chunk);

  // From now on every new request is answered 503: the application is shutting down.
  void stopServing() { serving_ = false; }

  // The bridge call running on the calling thread, if it is one of ours. Any thread.
  static std::optional<std::uint64_t> currentCall();

  // Ends the loop; when `afterCall` (the call that asked to close) still waits for its
  // answer, once that answer is on its way (or a second has passed), so that the page's own
  // request is not cut off.
  void stopLoop(std::optional<std::uint64_t> afterCall);

 private:
  enum class Route { Asset, Call, Events, UnknownBridge };
  struct Reply {
    unsigned status = 200;
    std::string contentType;
    std::string body;
  };
  struct EventsClient {
    SoupServerMessage* message;
    std::size_t unsent = 0;  // bytes handed to libsoup that the client has not taken yet
  };

  static void onEarly(SoupServer*, SoupServerMessage* message, const char* path, GHashTable* query,
                      gpointer self);
  static void onRequest(SoupServer*, SoupServerMessage* message, const char* path,
                        GHashTable* query, gpointer self);
  static void onFinished(SoupServer*, SoupServerMessage* message, gpointer self);
  static void onWroteBodyData(SoupServerMessage* message, guint size, gpointer self);
  static gboolean onKeepAlive(gpointer self);
  static gboolean onStopTimer(gpointer self);

  static Route routeOf(std::string_view path);
  static const char* allowedMethods(Route route);
  // The refusal of a request, or nothing when it may go on to its handler.
  std::optional<Reply> screen(SoupServerMessage* message, std::string_view path,
                              GHashTable* query) const;
  std::optional<Reply> screenCall(SoupServerMessage* message) const;
  std::optional<Reply> screenEvents(SoupServerMessage* message, GHashTable* query) const;
  static std::optional<Reply> screenAsset(SoupServerMessage* message, std::string_view path);
  static std::optional<Reply> refuseBody(SoupServerMessage* message);
  bool hostAllowed(SoupServerMessage* message) const;

  void startCall(SoupServerMessage* message, std::string operation);
  void finishCall(std::uint64_t id, const Reply& reply);
  void subscribe(SoupServerMessage* message);
  void unsubscribe(SoupServerMessage* message);
  void send(EventsClient& client, std::string_view chunk);

  static Reply runCall(Application& app, const std::string& operation, const std::string& argument,
                       std::uint64_t arrival) noexcept;
  static void respond(SoupServerMessage* message, const Reply& reply);
  // The whole HTTP response for `reply`, as respond() would have libsoup write it.
  static std::string rawAnswer(const Reply& reply);

  std::shared_ptr<Loop> loop_;
  Application& app_;
  const std::string token_;
  SoupServer* server_;
  Connections connections_;
  GSource* keepAlive_ = nullptr;
  GSource* stopTimer_ = nullptr;  // ends the loop should the call that asked to close linger
  int port_ = 0;
  bool serving_ = true;
  std::uint64_t nextCall_ = 1;
  std::map<std::uint64_t, SoupServerMessage*> calls_;  // requests waiting for their answer
  std::optional<std::uint64_t> stopAfter_;             // the loop ends once this call is answered
  std::vector<EventsClient> clients_;
};

}  // namespace qor::shell
