// The bridge server's connections: it accepts them itself and hands each to libsoup, so that it
// can bound them, which libsoup's own listener does not:
//
// - the listen queue holds a burst (SOMAXCONN) instead of GLib's 10, so that no connection
//   waits a second for its SYN to be sent again;
// - at most `maxConnections` at once: beyond that the longest idle one is dropped to make room,
//   and when none is idle, accepting waits until one ends;
// - a connection that has no request in progress for `idleTimeout` is dropped (one that never
//   sends a request, or never finishes sending one, included), and a dropped connection that
//   libsoup does not close within a grace period is closed here (libsoup 3.2 keeps a kept-alive
//   connection whose client went away, with its descriptor, for ever);
// - running out of descriptors pauses accepting for `retryAfter` instead of ending it.
//
// Lives on its loop's thread: every member runs there.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qor::shell {

struct ConnectionLimits {
  std::size_t maxConnections = 256;
  std::chrono::milliseconds idleTimeout{5000};
  std::chrono::milliseconds retryAfter{100};
};

class Connections {
 public:
  // Accepted connections go to `server`; timers attach to `context`.
  Connections(SoupServer* server, GMainContext* context, ConnectionLimits limits);
  ~Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port) and returns the port.
  [[nodiscard]] Result<int> listen(int port);

  // A request on `message`'s connection is in progress (from the end of its body until it
  // finishes): the connection is not idle meanwhile, however long that takes (an event stream).
  // While the body is still coming, it is: a client that stalls there cannot hold a place.
  void requestStarted(SoupServerMessage* message);
  void requestFinished(SoupServerMessage* message);
  // Ends `message`'s connection (a client that has stopped reading).
  void drop(SoupServerMessage* message);
  // Writes `answer` (a whole HTTP response) on `message`'s connection and ends it, so that a
  // request body that libsoup would read before answering is never read.
  void answerAndDrop(SoupServerMessage* message, std::string_view answer);

  std::size_t count() const { return connections_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    GSocket* socket;          // our reference; the descriptor is libsoup's to close
    GSocketAddress* remote;   // how libsoup's messages name their connection
    int requests = 0;         // in progress
    Clock::time_point since;  // of the last change between idle and busy
    bool dropped = false;     // shut down; waiting for libsoup to close it
  };

  static gboolean onIncoming(GSocket*, GIOCondition, gpointer self);
  static gboolean onSweep(gpointer self);
  static gboolean onRetry(gpointer self);

  void acceptSome();
  // False when nothing could be accepted now (none waiting, or no descriptor free).
  bool acceptOne();
  bool makeRoom();
  void sweep();
  void pauseAccepting(std::chrono::milliseconds retry);
  void resumeAccepting();
  void shutDown(Connection& connection);
  Connection* find(SoupServerMessage* message);

  SoupServer* server_;
  GMainContext* context_;
  const ConnectionLimits limits_;
  GSocket* listener_ = nullptr;
  GSource* incoming_ = nullptr;  // attached while accepting
  GSource* sweep_ = nullptr;
  GSource* retry_ = nullptr;
  std::vector<Connection> connections_;
};

}  // namespace qor::shell
