/*
 * Accepts connections on a loopback socket of its own and hands each to libsoup, keeping a list
 * entry with the socket, the peer's address, the count of requests in progress and the time of the
 * last change. The server's handlers report when requests start and finish; entries without a
 * request are idle and may be shut down, for their age or to make room. Three sources on the one
 * context drive this: the listener watch, a retry timer and a periodic sweep, and only the sweep
 * removes entries that libsoup has taken.
 */
#include "shell/web/connections.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace qor::shell {
namespace {

// How often idle and closed connections are looked for.
constexpr guint kSweepMs = 250;
// A dropped connection that libsoup has not closed by then is closed here.
constexpr auto kCloseGrace = std::chrono::seconds(2);
// Connections taken per wake-up, so that libsoup closes dropped ones in between.
constexpr int kAcceptBatch = 32;

// Leaves the pointer null, because the rest of the code reads a null source as "not active" when
// it decides whether to accept or to wait.
void destroySource(GSource*& source) {
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(std::exchange(source, nullptr));
}

// Two address objects for the same peer are usually distinct, so IP and port are compared;
// anything that is not an inet address matches only itself.
bool sameAddress(GSocketAddress* a, GSocketAddress* b) {
  if (a == b) return true;
  if (!G_IS_INET_SOCKET_ADDRESS(a) || !G_IS_INET_SOCKET_ADDRESS(b)) return false;
  auto* x = G_INET_SOCKET_ADDRESS(a);
  auto* y = G_INET_SOCKET_ADDRESS(b);
  return g_inet_socket_address_get_port(x) == g_inet_socket_address_get_port(y) &&
         g_inet_address_equal(g_inet_socket_address_get_address(x),
                              g_inet_socket_address_get_address(y));
}

}  // namespace

Connections::Connections(SoupServer* server, GMainContext* context, ConnectionLimits limits)
    : server_(server), context_(context), limits_(limits) {}

Connections::~Connections() {
  for (GSource** source : {&incoming_, &sweep_, &retry_}) destroySource(*source);
  for (auto& connection : connections_) {
    // libsoup has closed those it still knew of; these are the ones it lost.
    g_socket_close(connection.socket, nullptr);
    g_object_unref(connection.socket);
    g_object_unref(connection.remote);
  }
  if (listener_ != nullptr) {
    g_socket_close(listener_, nullptr);
    g_object_unref(listener_);
  }
}

Result<int> Connections::listen(int port) {
  GError* error = nullptr;
  // Reads `error` when called, not when defined, so it may be used only after a GLib call that has
  // set it. A listener already created stays in `listener_` for the destructor to release.
  const auto failure = [&] {
    auto text = format("listening on 127.0.0.1:%d: %s", port, error->message);
    g_error_free(error);
    return fail(std::move(text));
  };
  listener_ =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error);
  if (listener_ == nullptr) return failure();
  g_socket_set_blocking(listener_, FALSE);
  g_socket_set_listen_backlog(listener_, SOMAXCONN);
  g_socket_set_option(listener_, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);  // inherited

  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, static_cast<guint16>(port));
  g_object_unref(loopback);
  const bool bound = g_socket_bind(listener_, address, TRUE, &error);
  g_object_unref(address);
  if (!bound || !g_socket_listen(listener_, &error)) return failure();

  // With port 0 the system picks the port at bind time, so the real one is asked of the socket.
  GSocketAddress* local = g_socket_get_local_address(listener_, &error);
  if (local == nullptr) return failure();
  const int listening = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
  g_object_unref(local);

  resumeAccepting();
  sweep_ = g_timeout_source_new(kSweepMs);
  g_source_set_callback(sweep_, &Connections::onSweep, this, nullptr);
  g_source_attach(sweep_, context_);
  return listening;
}

void Connections::resumeAccepting() {
  destroySource(retry_);
  // A watch already in place is kept: a second one would overwrite the pointer to the first.
  if (incoming_ != nullptr || listener_ == nullptr) return;
  incoming_ = g_socket_create_source(listener_, G_IO_IN, nullptr);
  g_source_set_callback(incoming_, G_SOURCE_FUNC(&Connections::onIncoming), this, nullptr);
  g_source_attach(incoming_, context_);
}

// A zero `retry` sets no timer; the sweep then resumes accepting once there is room. The pending
// connections wait in the listener's backlog.
void Connections::pauseAccepting(std::chrono::milliseconds retry) {
  destroySource(incoming_);
  if (retry.count() > 0 && retry_ == nullptr) {
    retry_ = g_timeout_source_new(static_cast<guint>(retry.count()));
    g_source_set_callback(retry_, &Connections::onRetry, this, nullptr);
    g_source_attach(retry_, context_);
  }
}

gboolean Connections::onIncoming(GSocket*, GIOCondition, gpointer self) {
  auto* connections = static_cast<Connections*>(self);
  connections->acceptSome();
  // acceptSome may have paused accepting, which destroys this very source and clears the pointer.
  return connections->incoming_ != nullptr ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean Connections::onRetry(gpointer self) {
  auto* connections = static_cast<Connections*>(self);
  // Cleared before resuming, so that resumeAccepting finds no timer to destroy; the return value
  // detaches this one.
  g_source_unref(std::exchange(connections->retry_, nullptr));
  connections->resumeAccepting();
  return G_SOURCE_REMOVE;
}

void Connections::acceptSome() {
  for (int i = 0; i < kAcceptBatch && incoming_ != nullptr; ++i) {
    if (!acceptOne()) return;
  }
}

// Returns whether to try for another connection at once: false when the limit holds or accept gave
// none, true even if the handover failed, since the next in the queue may fare better.
bool Connections::acceptOne() {
  // Dropped entries do not count, so the list can be longer than the limit while they wait to
  // close. With a limit of 2 and two idle connections, makeRoom drops one, live falls to 1 and the
  // newcomer makes it 2 again.
  const auto live = std::ranges::count(connections_, false, &Connection::dropped);
  if (static_cast<std::size_t>(live) >= limits_.maxConnections && !makeRoom()) {
    // Every connection is busy: accepting resumes when one of them ends.
    pauseAccepting(std::chrono::milliseconds(0));
    return false;
  }
  GError* error = nullptr;
  GSocket* socket = g_socket_accept(listener_, nullptr, &error);
  if (socket == nullptr) {
    const bool noneWaiting = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    g_error_free(error);
    // Out of descriptors, most often: the connection stays queued, and accepting resumes
    // shortly (polling the listener meanwhile would only spin).
    if (!noneWaiting) pauseAccepting(limits_.retryAfter);
    return false;
  }
  GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
  GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
  GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
  // Listed first: libsoup may read the first request, and call our handlers, before it returns.
  connections_.push_back(Connection{socket, remote, 0, Clock::now()});
  const bool handed =
      local != nullptr && remote != nullptr &&
      soup_server_accept_iostream(server_, G_IO_STREAM(stream), local, remote, nullptr);
  if (local != nullptr) g_object_unref(local);
  if (!handed) {
    // The new entry is still the last one, as the handlers libsoup may have called never add or
    // remove entries.
    connections_.pop_back();
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
    if (remote != nullptr) g_object_unref(remote);
  }
  g_object_unref(stream);  // libsoup holds its own reference to a connection it took
  return true;
}

// Sacrifices the connection that has been idle longest; one with a request in progress is never
// chosen.
bool Connections::makeRoom() {
  Connection* oldest = nullptr;
  for (auto& connection : connections_) {
    if (connection.dropped || connection.requests > 0) continue;
    if (oldest == nullptr || connection.since < oldest->since) oldest = &connection;
  }
  if (oldest == nullptr) return false;
  shutDown(*oldest);
  return true;
}

void Connections::shutDown(Connection& connection) {
  // libsoup sees the end of the stream and closes the connection itself.
  g_socket_shutdown(connection.socket, TRUE, TRUE, nullptr);
  connection.dropped = true;
  // From here on `since` dates the drop, and the sweep measures the closing grace from it instead
  // of idle time.
  connection.since = Clock::now();
}

gboolean Connections::onSweep(gpointer self) {
  static_cast<Connections*>(self)->sweep();
  return G_SOURCE_CONTINUE;
}

void Connections::sweep() {
  const auto now = Clock::now();
  for (auto& connection : connections_) {
    if (connection.dropped) {
      // Looked at every 250 ms, a socket that libsoup leaves open is closed a little over 2
      // seconds after its drop.
      if (now - connection.since > kCloseGrace) g_socket_close(connection.socket, nullptr);
    } else if (connection.requests == 0 && now - connection.since > limits_.idleTimeout) {
      shutDown(connection);
    }
  }
  // Runs after the loop above, so sockets just closed there go in the same pass, along with those
  // libsoup closed itself. The list's references end here.
  std::erase_if(connections_, [](const Connection& connection) {
    if (!g_socket_is_closed(connection.socket)) return false;
    g_object_unref(connection.socket);
    g_object_unref(connection.remote);
    return true;
  });
  const auto live = std::ranges::count(connections_, false, &Connection::dropped);
  // A pending retry timer is left to run out, or the pause after a failed accept would be cut
  // short.
  if (incoming_ == nullptr && retry_ == nullptr &&
      static_cast<std::size_t>(live) < limits_.maxConnections) {
    resumeAccepting();
  }
}

// The peer's address and port tie a message to its entry. Closed sockets are passed over, since a
// new connection may have the same client port before the sweep removes the old entry. The pointer
// holds only until the list changes.
Connections::Connection* Connections::find(SoupServerMessage* message) {
  GSocketAddress* remote = soup_server_message_get_remote_address(message);
  if (remote == nullptr) return nullptr;
  const auto found = std::ranges::find_if(connections_, [&](const Connection& connection) {
    return !g_socket_is_closed(connection.socket) && sameAddress(connection.remote, remote);
  });
  return found != connections_.end() ? &*found : nullptr;
}

void Connections::requestStarted(SoupServerMessage* message) {
  if (Connection* connection = find(message)) {
    // Above zero, this shields the connection from both makeRoom and the idle timeout.
    ++connection->requests;
    connection->since = Clock::now();
  }
}

void Connections::requestFinished(SoupServerMessage* message) {
  Connection* connection = find(message);
  // A request refused early finishes without having been started here, so the count may already be
  // zero and must not wrap or go negative.
  if (connection == nullptr || connection->requests == 0) return;
  --connection->requests;
  // The idle period starts anew when a request ends, however long it took.
  connection->since = Clock::now();
}

void Connections::answerAndDrop(SoupServerMessage* message, std::string_view answer) {
  Connection* connection = find(message);
  if (connection == nullptr || connection->dropped) return;
  // A few hundred bytes into an empty send buffer: they fit; if not, the client gets none.
  (void)g_socket_send(connection->socket, answer.data(), answer.size(), nullptr, nullptr);
  shutDown(*connection);
}

void Connections::drop(SoupServerMessage* message) {
  // A second drop would renew `since` and put off the forced close, which could happen with each
  // further event sent to a stalled client.
  if (Connection* connection = find(message); connection != nullptr && !connection->dropped) {
    shutDown(*connection);
  }
}

}  // namespace qor::shell
